#include "IPC_SocketServerProxy.h"

#include "IPC_ConnectionDescriptor.h"
#include "IPC_Log.h"
#include "IPC_Socket.h"

#include <chrono>

namespace
{
void ReceiveAll(IPC_Socket& socket, char* buffer, size_t length)
{
    size_t done = 0;
    while (done < length)
        done += socket.Recv(buffer + done, length - done);
}
} // namespace

IPC_SocketServerProxy::IPC_SocketServerProxy(uint16_t port, const std::string& host)
    : m_listening(std::make_unique<IPC_Socket>()), m_isDomain(false)
{
    m_peerCheck = [](IPC_Socket& peer) { return IPC_PeerCredentials::IsOwnUser(peer, false, false); };
    m_listening->Listen(port, host, false, true, true);
}

IPC_SocketServerProxy::IPC_SocketServerProxy(const std::string& directory, const std::string& name)
    : m_listening(std::make_unique<IPC_Socket>()), m_isDomain(true)
{
    m_peerCheck = [](IPC_Socket& peer) { return IPC_PeerCredentials::IsOwnUser(peer, true, false); };
    m_listening->Listen(directory, name, false);
}

IPC_SocketServerProxy::~IPC_SocketServerProxy()
{
    try
    {
        Close();
    }
    catch (const std::exception&)
    {
    }
}

bool IPC_SocketServerProxy::WaitForServer(int milliseconds)
{
    if (!m_listening)
        return false;
    // A failed read or parse throws from here and leaves the listening socket in place.
    const bool came = AcceptServer(milliseconds);
    m_listening->Disconnect();
    m_listening.reset();
    return came;
}

bool IPC_SocketServerProxy::AcceptServer(int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    int wait = milliseconds;
    for (;;)
    {
        IPC_Socket::WaitForActivity({m_listening.get()}, wait);
        if (!m_listening->HasActivity())
            return false;
        std::unique_ptr<IPC_Socket> socket = m_listening->Accept();
        bool trusted = false;
        try
        {
            trusted = m_peerCheck(*socket);
        }
        catch (const std::exception&)
        {
        }
        if (trusted)
        {
            m_server = std::move(socket);
            ReadHandshake();
            return true;
        }
        IPC_Log(TLog::Warn,
                "IPC_SocketServerProxy::WaitForServer: refused a server that does not run under this user");
        socket->Disconnect();
        if (milliseconds > 0)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            wait = static_cast<int>(left.count());
        }
    }
}

void IPC_SocketServerProxy::ReadHandshake()
{
    unsigned char length = 0;
    ReceiveAll(*m_server, reinterpret_cast<char*>(&length), 1);
    // The length is one byte, so the buffer holds any handshake a server can send, plus the zero put after it.
    char text[256] = {};
    if (length != 0)
        ReceiveAll(*m_server, text, length);
    text[length] = '\0';
    m_serverDescriptor = IPC_ConnectionDescriptor::Parse(std::string(text));
}

void IPC_SocketServerProxy::Close()
{
    if (m_listening)
    {
        m_listening->Disconnect();
        m_listening.reset();
    }
    if (m_server)
    {
        m_server->Disconnect();
        m_server.reset();
    }
}

std::shared_ptr<IPC_ConnectionDescriptor> IPC_SocketServerProxy::GetProxyDescriptor() const
{
    return m_listening->GetListenDescriptor(m_isDomain);
}

std::shared_ptr<IPC_ConnectionDescriptor> IPC_SocketServerProxy::GetServerDescriptor() const
{
    return m_serverDescriptor;
}

void IPC_SocketServerProxy::SetPeerCheck(IPC_PeerCheck check)
{
    m_peerCheck = std::move(check);
}
