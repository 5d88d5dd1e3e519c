#pragma once

#include <chrono>
#include <memory>
#include <vector>

class IPC_Connection;
class IPC_ConnectionDescriptor;
class IPC_Whitelist;

// How a server connects back and what ends its accepting early.
struct IPC_ServerOptions
{
    // The constructor only listens, and ConnectBack connects back: meanwhile the caller can hand the server to
    // whoever may have to shut it down, which also ends a connect-back in progress.
    bool deferConnectBack = false;
    // How long connecting back may take (0: no limit); a peer that does not answer, or whose queue of
    // connections stays full, ends it with the error "Connection timed out".
    std::chrono::milliseconds connectBackLimit{std::chrono::seconds(5)};
    // How long the peer has, from the end of the connect-back, to make its connections (0: no limit). Once it has
    // passed, a wait for a connection ends (WaitForConnection false, WaitForActivity Ended) and Accept throws
    // std::runtime_error, so that a peer that never makes them cannot hold the server.
    std::chrono::milliseconds connectionsLimit{0};
    // The server takes the connections of one client: a connection of this user whose peer has gone before it
    // was accepted ends Accept with IPC_Connection::ipc_connection_closed. Otherwise such a connection is
    // skipped. A connection whose user cannot be established (gone before it was looked up) is skipped always.
    bool oneClient = false;
    // The peer closing (or resetting) the connect-back connection ends Accept at once with
    // IPC_Connection::ipc_connection_closed, unless a connection is queued. Otherwise it only bounds the
    // accept, as a failed WaitForConnection does.
    bool endWhenCallbackCloses = false;
};

// A listening end point that connects back to the process waiting for it, tells it where to connect, and
// then accepts its connections.
class IPC_Server
{
public:
    virtual ~IPC_Server() = default;

    // Waits until a connection is queued (true), or until the peer wrote to or closed the connect-back
    // connection, or the server was shut down (false). Shutdown from another thread ends it at once.
    virtual bool WaitForConnection() const = 0;

    // What WaitForActivity saw first.
    enum class Activity
    {
        Connection, // a connection is queued
        Watched,    // a watched connection has something to read, or was closed
        TimedOut,
        Ended,      // the peer wrote to or closed the connect-back connection, or the server stopped listening
    };
    // Waits as WaitForConnection does, and also for the connections in watched, at most milliseconds (0: no
    // limit; negative: only look). When several hold, the first of the order above is reported. A watched
    // connection that cannot be waited on counts as active.
    virtual Activity WaitForActivity(const std::vector<IPC_Connection*>& watched, int milliseconds) const = 0;

    // The next connection whose peer may be served.
    virtual std::unique_ptr<IPC_Connection> Accept() = 0;
    // As Accept, taking only connections queued already: null when none of them may be served. For a caller
    // that must not wait for the next peer after one that is refused.
    virtual std::unique_ptr<IPC_Connection> TryAccept() = 0;
    virtual std::shared_ptr<IPC_ConnectionDescriptor> GetDescriptor() const = 0;
    // Stops listening and closes the connect-back connection, ending a connect-back in progress; from any
    // thread.
    virtual void Shutdown() = 0;
    // Connects back to the peer given at construction and sends the handshake, when the server was made with
    // deferConnectBack; otherwise, or without a peer, it does nothing. After a Shutdown it throws. The peer must
    // run under this process's user: over TCP, one that does not is logged and left, and the other addresses of
    // the peer's name, which are tried side by side within connectBackLimit, go on; when none is left, it throws.
    virtual void ConnectBack() = 0;
    // Stops listening and keeps the connect-back connection: for a caller that has every connection it
    // will take, so that nobody else can queue one. Connections accepted earlier go on.
    virtual void StopListening() = 0;

    // A TCP listen descriptor needs a TCP callback (or none), a Unix-domain one a Unix-domain callback (or none);
    // anything else throws std::range_error "Unknown connection type". The flags and the whitelist apply to
    // TCP only; an empty TCP listen host forces the IPv4 fallback.
    static std::unique_ptr<IPC_Server> MakeServer(const std::shared_ptr<IPC_ConnectionDescriptor>& listen,
                                                  bool allowNonLoopback, bool ipv4Fallback,
                                                  const std::shared_ptr<IPC_ConnectionDescriptor>& callback,
                                                  const std::shared_ptr<IPC_Whitelist>& whitelist,
                                                  const IPC_ServerOptions& options = {});
};
