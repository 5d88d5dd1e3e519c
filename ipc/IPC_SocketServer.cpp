#include "IPC_SocketServer.h"

#include "IPC_ConnectionDescriptor.h"
#include "IPC_Log.h"
#include "IPC_Socket.h"
#include "IPC_SocketConnection.h"
#include "IPC_Whitelist.h"

#include <algorithm>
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

std::string DescribePeer(IPC_Socket& peer, bool isDomain)
{
    try
    {
        if (isDomain)
        {
            const auto uid = peer.GetDomainPeerUid();
            return uid ? "uid " + std::to_string(*uid) : std::string("unknown user");
        }
        std::string ip;
        uint16_t port = 0;
        peer.GetPeerEndpoint(ip, port);
        return ip + ":" + std::to_string(port);
    }
    catch (const std::exception& e)
    {
        return std::string("unknown (") + e.what() + ")";
    }
}
} // namespace

IPC_SocketServer::IPC_SocketServer(std::string host, uint16_t port, bool allowNonLoopback, bool ipv4Fallback,
                                   std::string callbackHost, uint16_t callbackPort,
                                   std::shared_ptr<IPC_Whitelist> whitelist)
    : m_listening(std::make_unique<IPC_Socket>()), m_whitelist(std::move(whitelist)), m_isDomain(false),
      m_allowNonLoopback(allowNonLoopback)
{
    m_peerCheck = [this](IPC_Socket& peer) { return IPC_PeerCredentials::IsOwnUser(peer, false, m_allowNonLoopback); };
    m_listening->Listen(port, host, allowNonLoopback, ipv4Fallback, true);
    if (callbackPort == 0)
        return;
    ConnectBack([&](IPC_Socket& socket) { socket.Connect(callbackHost.c_str(), callbackPort); });
}

IPC_SocketServer::IPC_SocketServer(const std::string& name, const std::string& directory,
                                   const std::string& callbackName, const std::string& callbackDirectory)
    : m_listening(std::make_unique<IPC_Socket>()), m_isDomain(true)
{
    m_peerCheck = [](IPC_Socket& peer) { return IPC_PeerCredentials::IsOwnUser(peer, true, false); };
    m_listening->Listen(directory, name, false);
    if (callbackDirectory.empty() || callbackName.empty())
        return;
    ConnectBack([&](IPC_Socket& socket) { socket.Connect(callbackDirectory, callbackName); });
}

IPC_SocketServer::~IPC_SocketServer()
{
    m_whitelist.reset();
    m_callback.reset();
    m_listening.reset();
}

void IPC_SocketServer::ConnectBack(const std::function<void(IPC_Socket&)>& connect)
{
    const std::string text = GetDescriptor()->str();
    m_callback = std::make_unique<IPC_Socket>();
    connect(*m_callback);
    SendAll(*m_callback, MakeHandshake(text));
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
    while (!IPC_Socket::WaitForActivity(watched, 200) && m_listening->IsListening())
    {
    }
    const bool queued = m_listening->HasActivity();
    m_lastWaitFailed = !queued;
    return queued;
}

bool IPC_SocketServer::WaitUntilQueued(std::optional<Clock::time_point>& deadline)
{
    for (;;)
    {
        if (m_listening->HasActivity() || !m_listening->IsListening())
            return true; // Accept takes the connection, or reports that the server stopped listening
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
        }
        std::set<IPC_Socket*> watched{m_listening.get()};
        if (watchCallback)
            watched.insert(m_callback.get());
        IPC_Socket::WaitForActivity(watched, wait);
    }
}

std::unique_ptr<IPC_Connection> IPC_SocketServer::Accept()
{
    // After a failed wait the peer may be gone for good; a bounded accept keeps the caller from hanging.
    std::optional<Clock::time_point> deadline;
    if (m_lastWaitFailed)
        deadline = Clock::now() + m_acceptLimit;
    for (;;)
    {
        if (!WaitUntilQueued(deadline))
            throw std::runtime_error("IPC_SocketServer::Accept: no connection within " +
                                     std::to_string(m_acceptLimit.count()) + " ms after a failed connection wait.");
        std::unique_ptr<IPC_Socket> socket = m_listening->Accept();
        if (!socket)
            throw std::runtime_error("IPC_SocketServer::Accept: Accept returned a null socket.");

        if (m_whitelist)
        {
            std::string ip;
            uint16_t port = 0;
            socket->GetPeerEndpoint(ip, port);
            if (!m_whitelist->IsWhitelisted(ip))
            {
                socket->Disconnect();
                throw std::runtime_error("IPC_SocketServer::Accept: whitelist exclusion, peer=" + ip + ":" +
                                         std::to_string(port));
            }
        }

        bool trusted = false;
        std::string reason;
        try
        {
            trusted = m_peerCheck(*socket);
        }
        catch (const std::exception& e)
        {
            reason = std::string(" (") + e.what() + ")";
        }
        if (trusted)
        {
            Log(m_refusals.Success());
            return std::make_unique<IPC_SocketConnection>(std::move(socket), m_isDomain);
        }
        // A peer may connect as often as it likes: refusals are reported per run, not one line each.
        Log(m_refusals.Failure("IPC_SocketServer::Accept: refused a peer that does not run under this user, peer=" +
                               DescribePeer(*socket, m_isDomain) + reason));
        socket->Disconnect();
    }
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
        m_callback->Disconnect();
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
