#pragma once

#include "IPC_BurstLog.h"
#include "IPC_PeerCredentials.h"
#include "IPC_Server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class IPC_Socket;

// IPC_Server over a TCP or Unix-domain listening socket. When given a peer, the constructor (or ConnectBack,
// see IPC_ServerOptions) connects back to it and sends the handshake: one byte N (the descriptor text's length
// plus its zero byte), then the text and a zero byte. Accepted peers must run under this process's user (see
// SetPeerCheck), and so must a Unix-domain peer connected back to.
class IPC_SocketServer : public IPC_Server
{
public:
    // TCP: listens on host:port (port 0: chosen by the system); connects back to callbackHost:callbackPort
    // unless callbackPort is 0. With a whitelist, Accept refuses peers outside it.
    IPC_SocketServer(std::string host, uint16_t port, bool allowNonLoopback, bool ipv4Fallback,
                     std::string callbackHost, uint16_t callbackPort, std::shared_ptr<IPC_Whitelist> whitelist,
                     const IPC_ServerOptions& options = {});
    // Unix domain: listens on directory/name ("auto": a random name); connects back to
    // callbackDirectory/callbackName unless either is empty.
    IPC_SocketServer(const std::string& name, const std::string& directory, const std::string& callbackName,
                     const std::string& callbackDirectory, const IPC_ServerOptions& options = {});
    ~IPC_SocketServer() override;

    bool WaitForConnection() const override;
    Activity WaitForActivity(const std::vector<IPC_Connection*>& watched, int milliseconds) const override;
    // Waits without limit, except after a WaitForConnection that returned false, or once the peer of the
    // connect-back connection has written to it or closed it: then at most the limit set by
    // SetAcceptLimitAfterFailedWait (60 s), after which it throws std::runtime_error; and never past the peer's
    // time for its connections (IPC_ServerOptions::connectionsLimit). A peer that fails the peer check is closed,
    // refusals are logged once per run, and accepting goes on, still watching the connect-back connection and
    // the limits. So is a connection whose user cannot be established (its peer gone before or while it is looked
    // up): whoever it was, it ends nothing. A connection of this user whose peer has gone before it was taken,
    // or that cannot be taken, is skipped the same way, or ends Accept (IPC_ServerOptions::oneClient): one
    // connection never fails the server.
    std::unique_ptr<IPC_Connection> Accept() override;
    std::unique_ptr<IPC_Connection> TryAccept() override;
    // Unix domain: the socket file's descriptor. TCP: the bound address ("::" reported as "::1") and port.
    std::shared_ptr<IPC_ConnectionDescriptor> GetDescriptor() const override;
    void Shutdown() override;
    void ConnectBack() override;
    void StopListening() override;

    // Replaces the check that accepted peers run under this process's effective user.
    void SetPeerCheck(IPC_PeerCheck check);
    void SetAcceptLimitAfterFailedWait(std::chrono::milliseconds limit);

    // The handshake bytes for a descriptor text; throws std::runtime_error when N would exceed 255.
    static std::string MakeHandshake(const std::string& descriptorText);

private:
    using Clock = std::chrono::steady_clock;

    // Accept, or with wait false TryAccept.
    std::unique_ptr<IPC_Connection> Take(bool wait);
    // One accepted socket: its connection when its peer may be served; otherwise null, the socket closed and
    // the refusal or the drop logged, or excluded set to the peer's address when the whitelist excludes it.
    // Throws for a connection of this user that cannot be taken, with oneClient (Vanished:
    // IPC_Connection::ipc_connection_closed), and when the peer's user cannot be looked up or the socket cannot
    // be closed (anything else: Take drops that connection).
    std::unique_ptr<IPC_Connection> Admit(std::unique_ptr<IPC_Socket>& socket, std::optional<std::string>& excluded);
    // A connection of this user that cannot be taken, why says why (its peer has gone, mostly): closed (socket
    // null: closed already), and Accept ends (oneClient) or the run of such connections is logged.
    void Vanished(IPC_Socket* socket, const std::string& why);
    // A connection whose user could not be established: closed, and the run of such connections logged.
    void Dropped(IPC_Socket* socket, const std::string& why);
    // Connects back over TCP to the addresses of the peer's name side by side (IPC_Socket::Connect), until one
    // whose listener runs under this user takes the connection.
    void ConnectBackOverTcp();
    bool PastConnectionsDeadline() const;
    // milliseconds (0: no limit) shortened to end at the peer's deadline for its connections, if any.
    int32_t UntilConnectionsDeadline(int32_t milliseconds) const;
    // The text of a peer for messages: its address, or the user it runs under.
    std::string DescribePeer(IPC_Socket& peer) const;
    // Waits until a connection is queued or the server stopped listening (true), or until the deadline,
    // which the wait sets when the connect-back peer is seen to go (false).
    bool WaitUntilQueued(std::optional<Clock::time_point>& deadline);

    std::unique_ptr<IPC_Socket> m_listening;
    // Made with the server when it has a peer, so that Shutdown can reach a connect-back in progress.
    std::unique_ptr<IPC_Socket> m_callback;
    std::shared_ptr<IPC_Whitelist> m_whitelist;
    bool m_isDomain;
    bool m_allowNonLoopback = false;
    IPC_ServerOptions m_options;
    // The peer to connect back to: host and port, or directory and name.
    std::string m_callbackPlace;
    std::string m_callbackName;
    uint16_t m_callbackPort = 0;
    std::atomic<bool> m_connectedBack{false};
    // Set by the connect-back when the peer's connections have a limit (IPC_ServerOptions::connectionsLimit).
    std::optional<Clock::time_point> m_connectionsDeadline;
    IPC_PeerCheck m_peerCheck;
    std::chrono::milliseconds m_acceptLimit{std::chrono::seconds(60)};
    mutable std::atomic<bool> m_lastWaitFailed{false};
    IPC_BurstLog m_refusals{"IPC_SocketServer::Accept: still refusing peers that do not run under this user", ""};
    IPC_BurstLog m_vanished{"IPC_SocketServer::Accept: still skipping connections whose peers have gone, or that "
                            "could not be taken",
                            ""};
};
