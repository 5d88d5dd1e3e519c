#include "IPC_PeerCredentials.h"

#include "IPC_Socket.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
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

// The owner of the one TCP socket with these four ends, looked up by the kernel (sock_diag), which costs the
// same however many sockets the host has. answered is false when the kernel could not be asked.
std::optional<uid_t> AskKernelForTcpOwner(const asio::ip::address& local, uint16_t localPort,
                                          const asio::ip::address& remote, uint16_t remotePort, bool& answered)
{
    answered = false;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    inet_diag_req_v2& request = message.request;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(localPort);
    request.id.idiag_dport = htons(remotePort);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // IPv4 ends, plain or mapped, are looked up as IPv4: the kernel keeps both kinds of socket there.
    const asio::ip::address plainLocal = Unmapped(local);
    const asio::ip::address plainRemote = Unmapped(remote);
    if (plainLocal.is_v4() && plainRemote.is_v4())
    {
        request.sdiag_family = AF_INET;
        const auto localBytes = plainLocal.to_v4().to_bytes();
        const auto remoteBytes = plainRemote.to_v4().to_bytes();
        std::memcpy(request.id.idiag_src, localBytes.data(), localBytes.size());
        std::memcpy(request.id.idiag_dst, remoteBytes.data(), remoteBytes.size());
    }
    else if (local.is_v6() && remote.is_v6())
    {
        request.sdiag_family = AF_INET6;
        const auto localBytes = local.to_v6().to_bytes();
        const auto remoteBytes = remote.to_v6().to_bytes();
        std::memcpy(request.id.idiag_src, localBytes.data(), localBytes.size());
        std::memcpy(request.id.idiag_dst, remoteBytes.data(), remoteBytes.size());
    }
    else
        return std::nullopt;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char reply[8192];
    const ssize_t length = ::recv(fd, reply, sizeof(reply), 0);
    if (length < static_cast<ssize_t>(sizeof(nlmsghdr)))
        return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(header, static_cast<unsigned>(length)))
        return std::nullopt;
    answered = true;
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt; // no such socket (an error reply): not one of this host's
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    asio::ip::address foundRemote;
    if (found->idiag_family == AF_INET6)
    {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), found->id.idiag_dst, bytes.size());
        foundRemote = Unmapped(asio::ip::address_v6(bytes));
    }
    else
    {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), found->id.idiag_dst, bytes.size());
        foundRemote = asio::ip::address_v4(bytes);
    }
    // Only the socket with exactly these ends; a listener that happens to own the port is not the peer. A
    // socket that no process holds any more (closed, or waiting out its close) is reported as root's: it has
    // no owner to go by.
    if (found->id.idiag_sport != request.id.idiag_sport || found->id.idiag_dport != request.id.idiag_dport ||
        foundRemote != plainRemote || found->idiag_inode == 0)
        return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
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
        std::string slot, localField, remoteField, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        if (inode == "0")
            continue; // no process holds the socket any more; it is listed as root's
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
    bool answered = false;
    const std::optional<uid_t> owner = AskKernelForTcpOwner(theirs, peerPort, ours, ourPort, answered);
    if (answered)
        return owner;
    // Without the kernel's socket diagnostics, the tables of every socket; reading them costs time in
    // proportion to all the sockets of the host.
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
