/*
 * Carries the byte transfers of a connection over one owned IPC_Socket. Each constructor ends with
 * a connected socket and then builds the descriptor once, so later calls and error messages use
 * stored text instead of asking the socket again. Write, Read and Skip share one loop that repeats
 * partial transfers until the full length is done and adds the descriptor to errors.
 */
#include "IPC_SocketConnection.h"

#include "IPC_Socket.h"

IPC_SocketConnection::IPC_SocketConnection(const char* host, uint16_t port)
    : m_socket(std::make_unique<IPC_Socket>()), m_isDomain(false)
{
    // Connecting comes first because the descriptor is read from the socket's endpoints. If either
    // step throws, the destructor does not run, but m_socket is still released as a member.
    m_socket->Connect(host, port);
    BuildDescriptor();
}

IPC_SocketConnection::IPC_SocketConnection(const std::string& directory, const std::string& name)
    : m_socket(std::make_unique<IPC_Socket>()), m_isDomain(true)
{
    m_socket->Connect(directory, name);
    BuildDescriptor();
}

// The socket must not be null, and isDomain must match its kind, since it selects which endpoint
// query is made.
IPC_SocketConnection::IPC_SocketConnection(std::unique_ptr<IPC_Socket> socket, bool isDomain)
    : m_socket(std::move(socket)), m_isDomain(isDomain)
{
    BuildDescriptor();
}

IPC_SocketConnection::~IPC_SocketConnection()
{
    // An exception leaving a destructor would end the program, so errors are dropped here;
    // Disconnect() lets them reach the caller.
    try
    {
        m_socket->Disconnect();
    }
    catch (const std::exception&)
    {
    }
}

void IPC_SocketConnection::BuildDescriptor()
{
    if (m_isDomain)
    {
        m_socket->GetMyDomainEndpoint(m_descriptor);
        return;
    }
    std::string localIp;
    std::string peerIp;
    uint16_t localPort = 0;
    uint16_t peerPort = 0;
    m_socket->GetMyEndpoint(localIp, localPort);
    m_socket->GetPeerEndpoint(peerIp, peerPort);
    m_descriptor = localIp + ":" + std::to_string(localPort) + "->" + peerIp + ":" + std::to_string(peerPort);
}

void IPC_SocketConnection::Disconnect()
{
    m_socket->Disconnect();
}

std::string IPC_SocketConnection::GetDescriptor()
{
    return m_descriptor;
}

template <typename Transfer>
void IPC_SocketConnection::TransferAll(const char* prefix, const char* closedSeparator, const char* otherSeparator,
                                       size_t length, Transfer transfer)
{
    const auto message = [&](const char* separator, const std::exception& e) {
        return prefix + std::to_string(length) + ", connection=" + m_descriptor + separator + e.what();
    };
    try
    {
        // With length 10 and a first transfer of 4, the next call gets (4, 6). A length of 0 never
        // touches the socket. On an error the count done so far is lost: the message gives only
        // the requested length.
        size_t done = 0;
        while (done < length)
            done += transfer(done, length - done);
    }
    catch (const IPC_Socket::socket_closed& e)
    {
        throw ipc_connection_closed(message(closedSeparator, e));
    }
    catch (const std::runtime_error& e)
    {
        throw std::runtime_error(message(otherSeparator, e));
    }
}

void IPC_SocketConnection::Write(const char* data, size_t length)
{
    TransferAll("IPC_SocketConnection::Write(len=", " ): ", " ): ", length,
                [&](size_t done, size_t remaining) { return m_socket->Send(data + done, remaining); });
}

void IPC_SocketConnection::Read(char* buffer, size_t length)
{
    TransferAll("IPC_SocketConnection::Read(len=", "): ", "): ", length,
                [&](size_t done, size_t remaining) { return m_socket->Recv(buffer + done, remaining); });
}

void IPC_SocketConnection::Skip(size_t length)
{
    // No buffer is involved, so the offset is ignored and only the remaining count matters.
    TransferAll("IPC_SocketConnection::Skip(len=", " ): ", "): ", length,
                [&](size_t, size_t remaining) { return m_socket->Skip(remaining); });
}

bool IPC_SocketConnection::IsReadPending(int milliseconds)
{
    return IPC_Socket::WaitForActivity({m_socket.get()}, milliseconds);
}

bool IPC_SocketConnection::IsClosedByPeer()
{
    return m_socket->IsPeerGone();
}
