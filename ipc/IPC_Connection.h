#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

class IPC_ConnectionDescriptor;

// One reliable byte stream to a peer. Read, Write and Skip transfer the full length or throw; a connection
// carries at most one read and one write in progress at a time.
class IPC_Connection
{
public:
    // The peer is gone, or the connection was disconnected.
    class ipc_connection_closed : public std::runtime_error
    {
    public:
        explicit ipc_connection_closed(const char* what) : std::runtime_error(what) {}
        explicit ipc_connection_closed(const std::string& what) : std::runtime_error(what) {}
    };

    virtual ~IPC_Connection() = default;

    virtual void Disconnect() = 0;
    // A text naming the connection, for messages.
    virtual std::string GetDescriptor() = 0;
    virtual void Write(const char* data, size_t length) = 0;
    virtual void Read(char* buffer, size_t length) = 0;
    virtual void Skip(size_t length) = 0;
    // Whether there is something to read (or a close to notice). milliseconds < 0: only check; 0: no limit.
    virtual bool IsReadPending(int milliseconds) = 0;
    // Whether the peer has reset the connection, or closed or shut down its side with nothing it sent left
    // unread; reads nothing. A connection that cannot tell says false.
    virtual bool IsClosedByPeer() { return false; }

    void Read(void* buffer, size_t length) { Read(static_cast<char*>(buffer), length); }
    // Four raw bytes in the host's byte order.
    void Read(uint32_t& value);
    void Write(const void* data, size_t length) { Write(static_cast<const char*>(data), length); }
    // Four raw bytes in the host's byte order.
    void Write(uint32_t value);
    // The text's bytes, followed by a zero byte when withTerminator is set.
    void Write(const std::string& text, bool withTerminator);

    // A TCP descriptor connects to its host and port, a Unix-domain one to its socket file. Anything else
    // throws std::range_error "Unknown descriptor type".
    static std::unique_ptr<IPC_Connection> MakeConnection(const std::shared_ptr<IPC_ConnectionDescriptor>& descriptor);
};
