#pragma once

#include <memory>

class IPC_Connection;
class IPC_ConnectionDescriptor;
class IPC_Whitelist;

// A listening end point that connects back to the process waiting for it, tells it where to connect, and
// then accepts its connections.
class IPC_Server
{
public:
    virtual ~IPC_Server() = default;

    // Waits until a connection is queued (true), or until the peer wrote to or closed the connect-back
    // connection, or the server was shut down (false). Shutdown from another thread ends it at once.
    virtual bool WaitForConnection() const = 0;
    // The next connection whose peer may be served.
    virtual std::unique_ptr<IPC_Connection> Accept() = 0;
    virtual std::shared_ptr<IPC_ConnectionDescriptor> GetDescriptor() const = 0;
    // Stops listening and closes the connect-back connection.
    virtual void Shutdown() = 0;
    // Stops listening and keeps the connect-back connection: for a caller that has every connection it
    // will take, so that nobody else can queue one. Connections accepted earlier go on.
    virtual void StopListening() = 0;

    // A TCP listen descriptor needs a TCP callback (or none), a Unix-domain one a Unix-domain callback (or none);
    // anything else throws std::range_error "Unknown connection type". The flags and the whitelist apply to
    // TCP only; an empty TCP listen host forces the IPv4 fallback.
    static std::unique_ptr<IPC_Server> MakeServer(const std::shared_ptr<IPC_ConnectionDescriptor>& listen,
                                                  bool allowNonLoopback, bool ipv4Fallback,
                                                  const std::shared_ptr<IPC_ConnectionDescriptor>& callback,
                                                  const std::shared_ptr<IPC_Whitelist>& whitelist);
};
