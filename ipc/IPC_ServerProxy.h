#pragma once

#include <memory>

class IPC_ConnectionDescriptor;

// The waiting side of the connect-back handshake: listens on a fresh address, which the caller hands to the
// server it starts, then reads the descriptor the server sends when it connects.
class IPC_ServerProxy
{
public:
    virtual ~IPC_ServerProxy() = default;

    // Waits once (milliseconds < 0: only check; 0: no limit) for the server to connect and send its
    // descriptor; true when it did. The limit covers both: a server whose descriptor is not whole in time
    // is closed and the answer is false. Afterwards the proxy no longer listens.
    virtual bool WaitForServer(int milliseconds) = 0;
    virtual void Close() = 0;
    // The address for the server to call back; ask it before WaitForServer or Close.
    virtual std::shared_ptr<IPC_ConnectionDescriptor> GetProxyDescriptor() const = 0;
    // The server's descriptor, empty until WaitForServer has read it.
    virtual std::shared_ptr<IPC_ConnectionDescriptor> GetServerDescriptor() const = 0;

    // A TCP descriptor listens on a system-chosen port at its host, a Unix-domain one on a random name in its
    // directory; anything else throws std::range_error "Unknown descriptor type".
    static std::unique_ptr<IPC_ServerProxy> MakeProxy(const std::shared_ptr<IPC_ConnectionDescriptor>& descriptor);
};
