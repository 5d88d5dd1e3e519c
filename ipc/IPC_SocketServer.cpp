#include "IPC_SocketServer.h"

#include "IPC_ConnectionDescriptor.h"
#include "IPC_Log.h"
#include "IPC_Socket.h"
#include "IPC_SocketConnection.h"
#include "IPC_Whitelist.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace
{
void Log(const std::optional<IPC_LogLine>& line)
{
    if (line)
        IPC_Log(line->severity, line->text);
}

void SendAll(IPC_Socket& socket, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
        done += socket.Send(bytes.data() + done, bytes.size() - done);
}

} // namespace

IPC_SocketServer::IPC_SocketServer(std::string host, uint16_t port, bool allowNonLoopback, bool ipv4Fallback,
                                   std::string callbackHost, uint16_t callbackPort,
                                   std::shared_ptr<IPC_Whitelist> whitelist, const IPC_ServerOptions& options)
    : m_listening(std::make_unique<IPC_Socket>()), m_whitelist(std::move(whitelist)), m_isDomain(false),
      m_allowNonLoopback(allowNonLoopback), m_options(options), m_callbackPlace(std::move(callbackHost)),
      m_callbackPort(callbackPort)
{
    m_peerCheck = [this](IPC_Socket& peer) { return IPC_PeerCredentials::UserOf(peer, false, m_allowNonLoopback); };
    m_listening->Listen(port, host, allowNonLoopback, ipv4Fallback, true);
    if (callbackPort == 0)
        return;
    m_callback = std::make_unique<IPC_Socket>();
    if (!m_options.deferConnectBack)
        ConnectBack();
}

IPC_SocketServer::IPC_SocketServer(const std::string& name, const std::string& directory,
                                   const std::string& callbackName, const std::string& callbackDirectory,
                                   const IPC_ServerOptions& options)
    : m_listening(std::make_unique<IPC_Socket>()), m_isDomain(true), m_options(options),
      m_callbackPlace(callbackDirectory), m_callbackName(callbackName)
{
    m_peerCheck = [](IPC_Socket& peer) { return IPC_PeerCredentials::UserOf(peer, true, false); };
    m_listening->Listen(directory, name, false);
    if (callbackDirectory.empty() || callbackName.empty())
        return;
    m_callback = std::make_unique<IPC_Socket>();
    if (!m_options.deferConnectBack)
        ConnectBack();
}

IPC_SocketServer::~IPC_SocketServer()
{
    m_whitelist.reset();
    m_callback.reset();
    m_listening.reset();
}

void IPC_SocketServer::ConnectBack()
{
    if (!m_callback || m_connectedBack)
        return;
    const std::string text = GetDescriptor()->str();
    // A Shutdown from another thread aborts the callback socket, which ends this connect or refuses it.
    // A Unix-domain peer of another user is refused by the connect itself.
    if (m_isDomain)
        m_callback->Connect(m_callbackPlace, m_callbackName, m_options.connectBackLimit);
    else
        ConnectBackOverTcp();
    SendAll(*m_callback, MakeHandshake(text));
    m_connectedBack = true;
    if (m_options.connectionsLimit.count() > 0)
        m_connectionsDeadline = Clock::now() + m_options.connectionsLimit;
}

void IPC_SocketServer::ConnectBackOverTcp()
{
    const auto limit = m_options.connectBackLimit;
    std::optional<Clock::time_point> deadline;
    if (limit.count() > 0)
        deadline = Clock::now() + limit;
    // Whoever listens on the peer's port at one of its name's addresses may not be the peer: another user may
    // listen on the same port at another address ("localhost" is ::1 and 127.0.0.1), or on a port the peer let
    // go, and may take the connection or leave it hanging. So every address gets its chance, side by side
    // within the one limit, and the first whose listener runs under this user takes the connection.
    // Resolving the name lies within the limit, and a Shutdown ends it.
    const auto endpoints = m_callback->Resolve(m_callbackPlace, m_callbackPort, deadline);
    std::string refused;
    const auto verdict = [this, &refused](const boost::asio::ip::tcp::endpoint& ours,
                                          const boost::asio::ip::tcp::endpoint& theirs) {
        std::optional<std::string> refusal = IPC_PeerCredentials::RefusalOfTcpPeer(ours, theirs, m_allowNonLoopback);
        if (refusal)
        {
            refused = "IPC_SocketServer: refused to connect back to a peer that does not run under this user, peer=" +
                      theirs.address().to_string() + ":" + std::to_string(theirs.port()) + " (" + *refusal + ")";
            IPC_Log(TLog::Warn, refused);
        }
        return refusal;
    };
    bool connected = false;
    try
    {
        connected = m_callback->Connect(*endpoints, deadline, verdict);
    }
    catch (const std::exception& e)
    {
        if (refused.empty())
            throw;
        throw std::runtime_error(refused + "; then " + e.what());
    }
    if (!connected)
        throw std::runtime_error(refused);
}

std::string IPC_SocketServer::MakeHandshake(const std::string& descriptorText)
{
    const size_t length = descriptorText.size() + 1;
    if (length > 255)
        throw std::runtime_error("IPC_SocketServer::IPC_SocketServer(): Descriptor is too long.");
    std::string bytes(1, static_cast<char>(length));
    bytes += descriptorText;
    bytes.push_back('\0');
    return bytes;
}

bool IPC_SocketServer::WaitForConnection() const
{
    std::set<IPC_Socket*> watched{m_listening.get()};
    if (m_callback)
        watched.insert(m_callback.get());
    while (!IPC_Socket::WaitForActivity(watched, 200) && m_listening->IsListening() && !PastConnectionsDeadline())
    {
    }
    const bool queued = m_listening->HasActivity();
    m_lastWaitFailed = !queued;
    return queued;
}

IPC_Server::Activity IPC_SocketServer::WaitForActivity(const std::vector<IPC_Connection*>& watched,
                                                       int milliseconds) const
{
    std::set<IPC_Socket*> sockets{m_listening.get()};
    if (m_callback)
        sockets.insert(m_callback.get());
    std::vector<IPC_Socket*> connections;
    for (IPC_Connection* connection : watched)
    {
        auto* socketConnection = dynamic_cast<IPC_SocketConnection*>(connection);
        if (!socketConnection)
            return Activity::Watched;
        connections.push_back(&socketConnection->Socket());
        sockets.insert(connections.back());
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    for (;;)
    {
        int32_t wait = milliseconds < 0 ? -1 : 0;
        if (milliseconds > 0)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int32_t>(std::max<long long>(left, 1));
        }
        if (wait >= 0)
            wait = UntilConnectionsDeadline(wait);
        // A socket of the set disconnected here ends the wait too; what follows tells why it ended.
        IPC_Socket::WaitForActivity(sockets, wait);
        if (m_listening->HasActivity())
        {
            m_lastWaitFailed = false;
            return Activity::Connection;
        }
        // A watched connection closed here has nothing more to wait for: it is the caller's to drop.
        if (std::any_of(connections.begin(), connections.end(),
                        [](IPC_Socket* socket) { return !socket->IsConnected() || socket->HasActivity(); }))
            return Activity::Watched;
        if (!m_listening->IsListening() || (m_callback && m_callback->HasActivity()) || PastConnectionsDeadline())
        {
            m_lastWaitFailed = true; // as after a failed WaitForConnection: the next accept is bounded
            return Activity::Ended;
        }
        if (milliseconds < 0 || (milliseconds > 0 && Clock::now() >= deadline))
            return Activity::TimedOut;
    }
}

bool IPC_SocketServer::PastConnectionsDeadline() const
{
    return m_connectionsDeadline && Clock::now() >= *m_connectionsDeadline;
}

int32_t IPC_SocketServer::UntilConnectionsDeadline(int32_t milliseconds) const
{
    if (!m_connectionsDeadline)
        return milliseconds;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*m_connectionsDeadline - Clock::now()).count();
    const auto capped = static_cast<int32_t>(std::clamp<long long>(left, 1, INT32_MAX));
    return milliseconds == 0 ? capped : std::min(milliseconds, capped);
}

bool IPC_SocketServer::WaitUntilQueued(std::optional<Clock::time_point>& deadline)
{
    for (;;)
    {
        if (m_listening->HasActivity() || !m_listening->IsListening())
            return true; // Accept takes the connection, or reports that the server stopped listening
        if (PastConnectionsDeadline())
            throw std::runtime_error("IPC_SocketServer::Accept: the peer did not make its connections within " +
                                     std::to_string(m_options.connectionsLimit.count()) + " ms of the connect-back.");
        if (m_options.endWhenCallbackCloses && m_callback && m_callback->IsPeerGone())
            throw IPC_Connection::ipc_connection_closed(
                "IPC_SocketServer::Accept: the client closed its connect-back connection before it made its "
                "connections");
        // The connect-back connection is watched as WaitForConnection watches it: once its peer wrote to it or
        // went away, the client may be gone for good, and the wait gets the accept limit.
        const bool watchCallback = m_callback && !deadline;
        if (watchCallback && (m_callback->HasActivity() || !m_callback->IsConnected()))
        {
            deadline = Clock::now() + m_acceptLimit;
            continue;
        }
        int32_t wait = 0; // no limit: a shutdown ends the wait
        if (deadline)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            wait = static_cast<int32_t>(left);
            // Data on the connect-back connection is no longer watched, so its close is looked for now and
            // then.
            if (m_options.endWhenCallbackCloses)
                wait = std::min<int32_t>(wait, 1000);
        }
        wait = UntilConnectionsDeadline(wait);
        std::set<IPC_Socket*> watched{m_listening.get()};
        if (watchCallback)
            watched.insert(m_callback.get());
        IPC_Socket::WaitForActivity(watched, wait);
    }
}

std::string IPC_SocketServer::DescribePeer(IPC_Socket& peer) const
{
    if (m_isDomain)
    {
        const auto uid = peer.GetDomainPeerUid();
        return uid ? "uid " + std::to_string(*uid) : std::string("unknown user");
    }
    try
    {
        std::string ip;
        uint16_t port = 0;
        peer.GetPeerEndpoint(ip, port);
        return ip + ":" + std::to_string(port);
    }
    catch (const std::exception&)
    {
        return "unknown"; // a reset connection has no address any more
    }
}

namespace
{
// Closes a connection that is let go; one that cannot even be closed is let go all the same.
void CloseQuietly(IPC_Socket* socket)
{
    try
    {
        if (socket)
            socket->Disconnect();
    }
    catch (const std::exception&)
    {
    }
}
} // namespace

void IPC_SocketServer::Vanished(IPC_Socket* socket, const std::string& why)
{
    const std::string text = "IPC_SocketServer::Accept: " + why + ", peer=" + (socket ? DescribePeer(*socket) : "unknown");
    CloseQuietly(socket);
    if (m_options.oneClient)
        throw IPC_Connection::ipc_connection_closed(text);
    Log(m_vanished.Failure(text));
}

void IPC_SocketServer::Dropped(IPC_Socket* socket, const std::string& why)
{
    const std::string text = "IPC_SocketServer::Accept: " + why + ", peer=" + (socket ? DescribePeer(*socket) : "unknown");
    CloseQuietly(socket);
    Log(m_vanished.Failure(text));
}

std::unique_ptr<IPC_Connection> IPC_SocketServer::Accept()
{
    return Take(true);
}

std::unique_ptr<IPC_Connection> IPC_SocketServer::TryAccept()
{
    return Take(false);
}

std::unique_ptr<IPC_Connection> IPC_SocketServer::Take(bool wait)
{
    // After a failed wait the peer may be gone for good; a bounded accept keeps the caller from hanging.
    std::optional<Clock::time_point> deadline;
    if (m_lastWaitFailed)
        deadline = Clock::now() + m_acceptLimit;
    for (;;)
    {
        if (!wait && m_listening->IsListening() && !m_listening->HasActivity())
            return nullptr;
        if (wait && !WaitUntilQueued(deadline))
            throw std::runtime_error("IPC_SocketServer::Accept: no connection within " +
                                     std::to_string(m_acceptLimit.count()) + " ms after a failed connection wait.");
        // Without waiting, a queued connection that cannot be made a socket after all leaves nothing to take.
        std::unique_ptr<IPC_Socket> socket = wait ? m_listening->Accept() : m_listening->TryAccept();
        if (!socket && !wait)
            return nullptr;
        if (!socket)
            throw std::runtime_error("IPC_SocketServer::Accept: Accept returned a null socket.");

        std::optional<std::string> excluded;
        try
        {
            if (auto connection = Admit(socket, excluded))
                return connection;
        }
        catch (const IPC_Connection::ipc_connection_closed&)
        {
            throw; // the one client's set of connections failed (IPC_ServerOptions::oneClient)
        }
        catch (const std::exception& e)
        {
            // Its user could not be looked up (its peer gone meanwhile, mostly), or closing it failed, say: that
            // costs this connection, whoever's it was, and nothing more.
            bool gone = false;
            try
            {
                gone = socket && socket->IsPeerGone();
            }
            catch (const std::exception&)
            {
            }
            Dropped(socket.get(), std::string(gone ? "a connection closed by its peer before it was accepted ("
                                                   : "a connection that could not be taken (") +
                                      e.what() + ")");
            continue;
        }
        if (excluded)
            throw std::runtime_error("IPC_SocketServer::Accept: whitelist exclusion, peer=" + *excluded);
    }
}

std::unique_ptr<IPC_Connection> IPC_SocketServer::Admit(std::unique_ptr<IPC_Socket>& socket,
                                                        std::optional<std::string>& excluded)
{
    // Whose the connection is comes first: until that is known it is nobody's, and whatever happens to it
    // (its peer gone before or while it is looked up, above all: any local user can connect and reset at once)
    // costs that one connection and nothing else; a lookup that fails ends it in Take. Only a connection known to
    // be of this user, and so the client's own, may end the client's set of connections
    // (IPC_ServerOptions::oneClient).
    if (m_whitelist)
    {
        std::string ip;
        uint16_t port = 0;
        socket->GetPeerEndpoint(ip, port);
        if (!m_whitelist->IsWhitelisted(ip))
        {
            socket->Disconnect();
            excluded = ip + ":" + std::to_string(port);
            return nullptr;
        }
    }
    const std::string gone = "a connection closed by its peer before it was accepted";
    // A TCP connection reset meanwhile is let go without asking the socket tables, which no longer list its peer:
    // a flood of them must cost no more than taking them.
    if (!m_isDomain && socket->HasFailed())
    {
        Dropped(socket.get(), gone);
        return nullptr;
    }
    const IPC_PeerUser user = m_peerCheck(*socket);
    if (user != IPC_PeerUser::Own)
    {
        // A peer that is gone cannot be told apart by its user over TCP; one that is still there and is not
        // known to be of this user is refused. Either way, the run of them is told, not each.
        if (user == IPC_PeerUser::Unknown && socket->IsPeerGone())
            Dropped(socket.get(), gone);
        else
        {
            Log(m_refusals.Failure("IPC_SocketServer::Accept: refused a peer that does not run under this user, peer=" +
                                   DescribePeer(*socket)));
            socket->Disconnect();
        }
        return nullptr;
    }

    // The client's own connection: one that is gone already, or that cannot be taken, fails the client's set.
    std::unique_ptr<IPC_Connection> connection;
    std::string reason;
    try
    {
        if (!socket->IsPeerGone())
            connection = std::make_unique<IPC_SocketConnection>(std::move(socket), m_isDomain);
    }
    catch (const std::exception& e)
    {
        reason = std::string(" (") + e.what() + ")";
    }
    if (!connection)
    {
        Vanished(socket.get(), gone + reason);
        return nullptr;
    }
    Log(m_refusals.Success());
    Log(m_vanished.Success());
    return connection;
}

std::shared_ptr<IPC_ConnectionDescriptor> IPC_SocketServer::GetDescriptor() const
{
    return m_listening->GetListenDescriptor(m_isDomain);
}

void IPC_SocketServer::Shutdown()
{
    if (m_listening)
        m_listening->Disconnect();
    if (m_callback)
        m_callback->Abort();
}

void IPC_SocketServer::StopListening()
{
    if (m_listening)
        m_listening->Disconnect();
}

void IPC_SocketServer::SetPeerCheck(IPC_PeerCheck check)
{
    m_peerCheck = std::move(check);
}

void IPC_SocketServer::SetAcceptLimitAfterFailedWait(std::chrono::milliseconds limit)
{
    m_acceptLimit = limit;
}
