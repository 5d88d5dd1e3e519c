#pragma once

#include "IPC_PeerCredentials.h"
#include "IPC_ServerProxy.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class IPC_Socket;

// IPC_ServerProxy over a TCP or Unix-domain listening socket. A server that does not run under this
// process's user is logged and closed, and the wait goes on (see SetPeerCheck).
class IPC_SocketServerProxy : public IPC_ServerProxy
{
public:
    // TCP on host (loopback or any address), port 0 for one chosen by the system; IPv4 fallback allowed.
    IPC_SocketServerProxy(uint16_t port, const std::string& host);
    // Unix domain on directory/name ("auto": a random name).
    IPC_SocketServerProxy(const std::string& directory, const std::string& name);
    ~IPC_SocketServerProxy() override;

    bool WaitForServer(int milliseconds) override;
    void Close() override;
    std::shared_ptr<IPC_ConnectionDescriptor> GetProxyDescriptor() const override;
    std::shared_ptr<IPC_ConnectionDescriptor> GetServerDescriptor() const override;

    // Replaces the check that the connecting server runs under this process's effective user.
    void SetPeerCheck(IPC_PeerCheck check);

private:
    bool AcceptServer(int milliseconds);
    // False when the handshake is not whole by the deadline (none: no limit).
    bool ReadHandshake(const std::optional<std::chrono::steady_clock::time_point>& deadline);

    std::unique_ptr<IPC_Socket> m_listening;
    std::unique_ptr<IPC_Socket> m_server;
    std::shared_ptr<IPC_ConnectionDescriptor> m_serverDescriptor;
    bool m_isDomain;
    IPC_PeerCheck m_peerCheck;
};
