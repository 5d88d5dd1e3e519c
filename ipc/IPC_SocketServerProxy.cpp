/*
 * Lets a client listen for one server that connects back and announces its own descriptor in a
 * short handshake. GetProxyDescriptor tells where to connect; WaitForServer then takes connections
 * until one passes m_peerCheck, and reads the handshake from it. Listening ends once that wait
 * returns, while a server whose handshake was read stays connected through m_server until Close.
 */
#include "IPC_SocketServerProxy.h"

#include "IPC_ConnectionDescriptor.h"
#include "IPC_Log.h"
#include "IPC_Socket.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace
{
using Clock = std::chrono::steady_clock;

// Reads exactly length bytes; false when they have not all arrived by the deadline (none: no limit).
bool ReceiveAll(IPC_Socket& socket, char* buffer, size_t length, const std::optional<Clock::time_point>& deadline)
{
    size_t done = 0;
    while (done < length)
    {
        if (deadline)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            // A wait of 0 means no limit and a negative one only looks, so an expired deadline
            // passes -1 and bytes already here are still read. Rounding up turns 0.3 ms left into
            // 1.
            if (!IPC_Socket::WaitForActivity({&socket}, left > 0 ? static_cast<int32_t>(left) : -1))
                return false;
        }
        done += socket.Recv(buffer + done, length - done);
    }
    return true;
}
} // namespace

IPC_SocketServerProxy::IPC_SocketServerProxy(uint16_t port, const std::string& host)
    : m_listening(std::make_unique<IPC_Socket>()), m_isDomain(false)
{
    m_peerCheck = [](IPC_Socket& peer) { return IPC_PeerCredentials::UserOf(peer, false, false); };
    m_listening->Listen(port, host, false, true, true);
}

IPC_SocketServerProxy::IPC_SocketServerProxy(const std::string& directory, const std::string& name)
    : m_listening(std::make_unique<IPC_Socket>()), m_isDomain(true)
{
    m_peerCheck = [](IPC_Socket& peer) { return IPC_PeerCredentials::UserOf(peer, true, false); };
    m_listening->Listen(directory, name, false);
}

IPC_SocketServerProxy::~IPC_SocketServerProxy()
{
    // An exception leaving a destructor would terminate the process.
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
    // Released after success and timeout alike, so a second call returns false at once.
    m_listening.reset();
    return came;
}

bool IPC_SocketServerProxy::AcceptServer(int milliseconds)
{
    // The limit covers the whole call, the server's handshake included: a server that connects and says
    // nothing does not hold the caller. Negative: nothing is waited for.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    const std::optional<Clock::time_point> readDeadline =
        milliseconds != 0 ? std::optional<Clock::time_point>(deadline) : std::nullopt;
    int wait = milliseconds;
    for (;;)
    {
        IPC_Socket::WaitForActivity({m_listening.get()}, wait);
        if (!m_listening->HasActivity())
            return false;
        std::unique_ptr<IPC_Socket> socket = m_listening->Accept();
        // Stays false when the check throws, so a peer whose user cannot be established is refused
        // too.
        bool trusted = false;
        try
        {
            trusted = m_peerCheck(*socket) == IPC_PeerUser::Own;
        }
        catch (const std::exception&)
        {
        }
        if (trusted)
        {
            // Moved first because ReadHandshake reads from m_server. It stays open after success:
            // IPC_SocketServer watches its end of this connection, and a close there can limit or
            // end its Accept.
            m_server = std::move(socket);
            if (ReadHandshake(readDeadline))
                return true;
            m_server->Disconnect();
            m_server.reset();
            return false;
        }
        IPC_Log(TLog::Warn,
                "IPC_SocketServerProxy::WaitForServer: refused a server that does not run under this user");
        socket->Disconnect();
        if (milliseconds > 0)
        {
            // Rounding down makes 0.6 ms left count as 0 and return false; passed on as a wait, 0
            // would have no limit.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            wait = static_cast<int>(left.count());
        }
    }
}

bool IPC_SocketServerProxy::ReadHandshake(const std::optional<std::chrono::steady_clock::time_point>& deadline)
{
    // Unsigned, so that a length of 201 is not taken for -55.
    unsigned char length = 0;
    if (!ReceiveAll(*m_server, reinterpret_cast<char*>(&length), 1, deadline))
        return false;
    // The length is one byte, so the buffer holds any handshake a server can send, plus the zero put after it.
    char text[256] = {};
    if (length != 0 && !ReceiveAll(*m_server, text, length, deadline))
        return false;
    // The length counts the sender's zero byte: "abc" arrives as 4 and four bytes, and this zero
    // goes to index 4. For 255 it goes to the last element.
    text[length] = '\0';
    m_serverDescriptor = IPC_ConnectionDescriptor::Parse(std::string(text));
    return true;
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

// Needs the listening socket, so call it before WaitForServer returns or Close runs.
std::shared_ptr<IPC_ConnectionDescriptor> IPC_SocketServerProxy::GetProxyDescriptor() const
{
    return m_listening->GetListenDescriptor(m_isDomain);
}

// Null until a whole handshake has been parsed; Close leaves it set.
std::shared_ptr<IPC_ConnectionDescriptor> IPC_SocketServerProxy::GetServerDescriptor() const
{
    return m_serverDescriptor;
}

void IPC_SocketServerProxy::SetPeerCheck(IPC_PeerCheck check)
{
    m_peerCheck = std::move(check);
}
