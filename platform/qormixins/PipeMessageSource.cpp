/*
 * Reads length-prefixed messages from one connection. Read holds the read mutex for a whole frame,
 * so concurrent readers each get complete messages. IsMessagePending and Disconnect bypass that
 * mutex, so Disconnect can act while a Read is blocked.
 */
#include "qormixins/PipeMessageSource.h"

#include "qormixins/ProtocolError.h"

#include "IPC_Connection.h"

#include <algorithm>
#include <cstdint>

namespace ExternalProtocol {

namespace {
// Large messages are read in pieces of this size, so that a peer that announces a
// large message and stalls holds only what it sent.
constexpr std::size_t kReadPiece = 1u << 20;
} // namespace

PipeMessageSource::PipeMessageSource(const TString& name, IPC_Connection& connection, Location location)
    : m_name(name), m_connection(connection), m_location(location)
{
}

std::string PipeMessageSource::Read()
{
    std::lock_guard lock(m_readMutex);
    unsigned char header[4];
    m_connection.Read(reinterpret_cast<char*>(header), sizeof header);
    // Each byte is widened before its shift, so the top byte cannot run into the sign bit of an
    // int. The bytes 00 00 01 00 give 65536.
    const std::uint32_t length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                                 std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
    if (length == 0 || length > kMaxMessageSize)
        throw ProtocolError(m_name.toStdString() + ": message length " + std::to_string(length) +
                            " outside 1.." + std::to_string(kMaxMessageSize));
    std::string message;
    while (message.size() < length) {
        // A length of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        const std::size_t piece = std::min<std::size_t>(length - message.size(), kReadPiece);
        const std::size_t at = message.size();
        message.resize(at + piece);
        // The address is taken after resize, which may have moved the buffer.
        m_connection.Read(message.data() + at, piece);
    }
    return message;
}

bool PipeMessageSource::IsMessagePending(int milliseconds)
{
    return m_connection.IsReadPending(milliseconds);
}

void PipeMessageSource::Disconnect()
{
    m_connection.Disconnect();
}

} // namespace ExternalProtocol
