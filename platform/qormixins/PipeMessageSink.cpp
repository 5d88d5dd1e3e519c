/*
 * Frames outgoing messages as a four-byte length, low byte first, followed by the body. Both write
 * paths check the size before any byte goes out, then hold the write mutex from the header to the
 * last byte, so that frames from several threads do not interleave.
 */
#include "qormixins/PipeMessageSink.h"

#include "qormixins/PipeMessageSource.h"
#include "qormixins/ProtocolError.h"

#include "IPC_Connection.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ExternalProtocol {

namespace {

constexpr std::size_t kWritePiece = 64u << 10;

void AppendHeader(std::string& out, std::size_t size)
{
    // The cast loses nothing, as callers have passed CheckSize and 16 MiB fits in 32 bits. A size
    // of 300 (0x12C) becomes the bytes 2C 01 00 00.
    const auto length = std::uint32_t(size);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((length >> shift) & 0xFF));
}

} // namespace

PipeMessageSink::PipeMessageSink(const TString& name, IPC_Connection& connection, Location location)
    : m_name(name), m_connection(connection), m_location(location)
{
}

void PipeMessageSink::CheckSize(std::size_t size) const
{
    if (size == 0 || size > PipeMessageSource::kMaxMessageSize)
        throw ProtocolError(m_name.toStdString() + ": message length " + std::to_string(size) + " outside 1.." +
                            std::to_string(PipeMessageSource::kMaxMessageSize));
}

void PipeMessageSink::WriteHeader(std::size_t size)
{
    std::string header;
    AppendHeader(header, size);
    m_connection.Write(header.data(), header.size());
}

void PipeMessageSink::Write(std::string_view message)
{
    CheckSize(message.size());
    std::lock_guard lock(m_writeMutex);
    if (message.size() <= kWritePiece) {
        // One write for a small message: one segment on the wire, one wake-up for the peer.
        std::string framed;
        framed.reserve(4 + message.size());
        AppendHeader(framed, message.size());
        framed.append(message);
        m_connection.Write(framed.data(), framed.size());
        return;
    }
    // A larger body goes out straight from the caller's buffer, which saves a copy at the price of
    // a separate header write.
    WriteHeader(message.size());
    m_connection.Write(message.data(), message.size());
}

void PipeMessageSink::WriteStreamed(std::size_t size, const std::function<void(char*, std::size_t, std::size_t)>& fill)
{
    CheckSize(size);
    std::vector<char> piece(std::min(size, kWritePiece));
    std::lock_guard lock(m_writeMutex);
    WriteHeader(size);
    // A size of 150000 goes out as pieces of 65536, 65536 and 18928 bytes.
    for (std::size_t offset = 0; offset < size;) {
        const std::size_t count = std::min(size - offset, piece.size());
        // Runs under the write mutex, so fill must not write to this sink; nor may it throw, since
        // the header has already promised the full size.
        fill(piece.data(), offset, count);
        m_connection.Write(piece.data(), count);
        offset += count;
    }
}

} // namespace ExternalProtocol
