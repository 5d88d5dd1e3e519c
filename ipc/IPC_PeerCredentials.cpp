#include "IPC_PeerCredentials.h"

#include "IPC_Socket.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace asio = boost::asio;

namespace
{
asio::ip::address Unmapped(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// One "ADDRESS:PORT" field: the address as 32-bit words in hexadecimal, each in the kernel's host byte order.
bool ParseTableEndpoint(const std::string& field, asio::ip::address& address, uint16_t& port)
{
    const auto colon = field.find(':');
    if (colon == std::string::npos || (colon != 8 && colon != 32))
        return false;
    unsigned char bytes[16];
    for (size_t word = 0; word < colon / 8; ++word)
    {
        const uint32_t value = static_cast<uint32_t>(std::stoul(field.substr(word * 8, 8), nullptr, 16));
        std::memcpy(bytes + word * 4, &value, 4);
    }
    port = static_cast<uint16_t>(std::stoul(field.substr(colon + 1), nullptr, 16));
    if (colon == 8)
    {
        asio::ip::address_v4::bytes_type v4;
        std::memcpy(v4.data(), bytes, 4);
        address = asio::ip::address_v4(v4);
    }
    else
    {
        asio::ip::address_v6::bytes_type v6;
        std::memcpy(v6.data(), bytes, 16);
        address = asio::ip::address_v6(v6);
    }
    address = Unmapped(address);
    return true;
}

bool IsLoopback(const asio::ip::address& address)
{
    const asio::ip::address plain = Unmapped(address);
    return plain.is_v4() ? plain.to_v4().to_bytes()[0] == 127 : plain.is_loopback();
}
} // namespace

std::optional<uid_t> IPC_PeerCredentials::FindTcpSocketOwner(std::istream& table, const asio::ip::address& local,
                                                             uint16_t localPort, const asio::ip::address& remote,
                                                             uint16_t remotePort)
{
    const asio::ip::address wantedLocal = Unmapped(local);
    const asio::ip::address wantedRemote = Unmapped(remote);
    std::string line;
    std::getline(table, line); // column titles
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, localField, remoteField, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid))
            continue;
        try
        {
            asio::ip::address lineLocal, lineRemote;
            uint16_t lineLocalPort = 0, lineRemotePort = 0;
            if (!ParseTableEndpoint(localField, lineLocal, lineLocalPort) ||
                !ParseTableEndpoint(remoteField, lineRemote, lineRemotePort))
                continue;
            if (lineLocalPort == localPort && lineRemotePort == remotePort && lineLocal == wantedLocal &&
                lineRemote == wantedRemote)
                return static_cast<uid_t>(std::stoul(uid));
        }
        catch (const std::exception&)
        {
            continue; // a line this parser does not understand names no socket of ours
        }
    }
    return std::nullopt;
}

std::optional<uid_t> IPC_PeerCredentials::PeerUid(IPC_Socket& peer, bool isDomain)
{
    if (isDomain)
        return peer.GetDomainPeerUid();

    std::string ourIp, peerIp;
    uint16_t ourPort = 0, peerPort = 0;
    peer.GetMyEndpoint(ourIp, ourPort);
    peer.GetPeerEndpoint(peerIp, peerPort);
    const asio::ip::address ours = asio::ip::make_address(ourIp);
    const asio::ip::address theirs = asio::ip::make_address(peerIp);
    // The peer's own socket has the peer's address as its local end and ours as its remote end.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream table(path);
        if (!table)
            continue;
        if (auto owner = FindTcpSocketOwner(table, theirs, peerPort, ours, ourPort))
            return owner;
    }
    return std::nullopt;
}

bool IPC_PeerCredentials::IsOwnUser(IPC_Socket& peer, bool isDomain, bool allowRemote)
{
    if (const auto uid = PeerUid(peer, isDomain))
        return *uid == ::geteuid();
    if (isDomain || !allowRemote)
        return false;
    std::string peerIp;
    uint16_t peerPort = 0;
    peer.GetPeerEndpoint(peerIp, peerPort);
    return !IsLoopback(asio::ip::make_address(peerIp));
}
