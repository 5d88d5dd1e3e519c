#pragma once
// Messages written to one connection of a protocol client, framed as PipeMessageSource
// reads them. Writers on several threads are serialised, a message at a time.

#include "qormixins/Location.h"
#include "qorsys/TString.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

class IPC_Connection;

namespace ExternalProtocol {

class PipeMessageSink {
public:
    // Writes to `connection`, which the caller owns and keeps alive as long as this.
    PipeMessageSink(const TString& name, IPC_Connection& connection, Location location);
    PipeMessageSink(const PipeMessageSink&) = delete;
    PipeMessageSink& operator=(const PipeMessageSink&) = delete;

    // Writes one message. An empty message or one over 16 MiB throws ProtocolError and
    // writes nothing. Errors of the connection pass through.
    void Write(std::string_view message);
    // Writes one message of `size` bytes without holding it in memory: `fill` is
    // called for consecutive pieces (buffer, offset of the piece in the message, its
    // length). Checked like Write.
    void WriteStreamed(std::size_t size, const std::function<void(char*, std::size_t, std::size_t)>& fill);

    const TString& GetName() const { return m_name; }
    Location GetLocation() const { return m_location; }

private:
    void CheckSize(std::size_t size) const;
    void WriteHeader(std::size_t size);

    TString m_name;
    IPC_Connection& m_connection;
    Location m_location;
    std::mutex m_writeMutex;
};

} // namespace ExternalProtocol
