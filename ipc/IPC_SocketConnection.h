#pragma once

#include "IPC_Connection.h"

#include <memory>

class IPC_Socket;

// IPC_Connection over one TCP or Unix-domain socket. Transfer errors are rethrown naming the connection:
// a closed peer as IPC_Connection::ipc_connection_closed, anything else as std::runtime_error.
class IPC_SocketConnection : public IPC_Connection
{
public:
    IPC_SocketConnection(const char* host, uint16_t port);
    IPC_SocketConnection(const std::string& directory, const std::string& name);
    // Takes over an accepted socket.
    IPC_SocketConnection(std::unique_ptr<IPC_Socket> socket, bool isDomain);
    ~IPC_SocketConnection() override;

    using IPC_Connection::Read;
    using IPC_Connection::Write;

    void Disconnect() override;
    // TCP: "local-address:port->peer-address:port"; Unix domain: the local socket file path.
    std::string GetDescriptor() override;
    void Write(const char* data, size_t length) override;
    void Read(char* buffer, size_t length) override;
    void Skip(size_t length) override;
    bool IsReadPending(int milliseconds) override;
    bool IsClosedByPeer() override;

    // The socket, for waiting on it together with others (IPC_Socket::WaitForActivity).
    IPC_Socket& Socket() { return *m_socket; }

private:
    void BuildDescriptor();
    template <typename Transfer>
    void TransferAll(const char* prefix, const char* closedSeparator, const char* otherSeparator, size_t length,
                     Transfer transfer);

    std::unique_ptr<IPC_Socket> m_socket;
    std::string m_descriptor;
    bool m_isDomain;
};
