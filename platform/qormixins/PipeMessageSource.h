#pragma once
// Messages read from one connection of a protocol client. A message is a frame: its
// length L as 32 bits little-endian, 1 <= L <= 16 MiB, then L bytes.

#include "qormixins/Location.h"
#include "qorsys/TString.h"

#include <cstddef>
#include <mutex>
#include <string>

class IPC_Connection;

namespace ExternalProtocol {

class PipeMessageSource {
public:
    // The largest message either side may send.
    static constexpr std::size_t kMaxMessageSize = 16u << 20;

    // Reads from `connection`, which the caller owns and keeps alive as long as this.
    PipeMessageSource(const TString& name, IPC_Connection& connection, Location location);
    PipeMessageSource(const PipeMessageSource&) = delete;
    PipeMessageSource& operator=(const PipeMessageSource&) = delete;

    // The next message, once it has arrived whole. A length outside 1..16 MiB throws
    // ProtocolError before anything is allocated; memory grows with the bytes that
    // actually arrive, not with the length announced. Errors of the connection pass
    // through (a peer that is gone: IPC_Connection::ipc_connection_closed).
    std::string Read();
    // Whether a message, or the peer's close, is waiting; `milliseconds` as
    // IPC_Connection::IsReadPending (negative: only check, 0: no limit).
    bool IsMessagePending(int milliseconds);
    // Closes the connection, which ends a Read in progress on another thread.
    void Disconnect();

    const TString& GetName() const { return m_name; }
    Location GetLocation() const { return m_location; }

private:
    TString m_name;
    IPC_Connection& m_connection;
    Location m_location;
    std::mutex m_readMutex;
};

} // namespace ExternalProtocol
