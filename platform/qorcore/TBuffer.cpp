/*
 * Reads and writes a byte array at a current position, with the open mode deciding which of the
 * two is allowed. Open, Read, Write and Seek keep the position between 0 and the size, which the
 * copying relies on.
 */
#include "qorcore/TBuffer.h"

#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <cstring>

bool TBuffer::Open(TIO::OpenMode mode)
{
    if (mode == TIO::NotOpen)
        return false;
    m_mode = mode;
    if ((mode & TIO::Truncate) || ((mode & TIO::WriteOnly) && !(mode & TIO::ReadOnly) && !(mode & TIO::Append)))
        m_data.clear();
    m_pos = (mode & TIO::Append) ? m_data.size() : 0;
    return true;
}

std::size_t TBuffer::Read(void* buffer, std::size_t size)
{
    if (!(m_mode & TIO::ReadOnly))
        throw QorvaneException(u"TBuffer: the buffer is not open for reading");
    // Cuts the request to what is left, so a read at the end returns 0.
    const std::size_t n = std::min<std::size_t>(size, std::size_t(m_data.size() - m_pos));
    std::memcpy(buffer, m_data.constData() + m_pos, n);
    m_pos += qsizetype(n);
    return n;
}

void TBuffer::Write(const void* buffer, std::size_t size)
{
    if (!(m_mode & TIO::WriteOnly))
        throw QorvaneException(u"TBuffer: the buffer is not open for writing");
    if (size == 0)
        return;
    // Writing 5 bytes at position 8 of a 10-byte buffer overwrites 2 and grows it to 13.
    const qsizetype end = qsizetype(m_pos) + qsizetype(size);
    if (end > m_data.size())
        m_data.resize(end);
    std::memcpy(m_data.data() + m_pos, buffer, size);
    m_pos = end;
}

void TBuffer::Seek(long long pos)
{
    // The position just past the last byte is allowed, so that a write there extends the buffer.
    if (pos < 0 || pos > m_data.size())
        throw QorvaneException(TFormat(u"TBuffer: cannot seek to %1 in a buffer of %2 bytes", pos, m_data.size()));
    m_pos = pos;
}
