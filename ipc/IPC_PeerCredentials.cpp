#include "IPC_PeerCredentials.h"

#include "IPC_Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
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

// One TCP socket as this host's tables list it. A socket that no process holds (a connection its listener has
// not handed to anyone yet, or one closed and waiting out its close) is listed as root's: it has no owner to go by.
struct TableEntry
{
    asio::ip::address local;
    uint16_t localPort = 0;
    asio::ip::address remote;
    uint16_t remotePort = 0;
    bool listening = false;
    bool held = false;
    uid_t uid = 0;
};

std::mutex g_listedOwnerMutex;
IPC_ListedOwner g_listedOwner;

// The entry with the owner a test may have put in place of the listed one.
std::optional<TableEntry> WithListedOwner(std::optional<TableEntry> entry)
{
    if (!entry)
        return entry;
    std::lock_guard lock(g_listedOwnerMutex);
    if (g_listedOwner)
        entry->uid = g_listedOwner(entry->localPort, entry->uid);
    return entry;
}

asio::ip::address AddressOf(int family, const __be32* words)
{
    if (family == AF_INET6)
    {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), words, bytes.size());
        return Unmapped(asio::ip::address_v6(bytes));
    }
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), words, bytes.size());
    return asio::ip::address_v4(bytes);
}

// Asks the kernel (sock_diag) for the socket whose local end is local:localPort and remote end remote:remotePort,
// which costs the same however many sockets the host has. Where there is none, the kernel answers as it would
// for a new connection to local:localPort: with the listener that would take it. answered is false when the
// kernel could not be asked.
std::optional<TableEntry> AskKernel(const asio::ip::address& local, uint16_t localPort, const asio::ip::address& remote,
                                    uint16_t remotePort, bool& answered)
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
    // A signal that interrupts a call is no answer: the call is made again.
    ssize_t sent = 0;
    do
        sent = ::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return std::nullopt;
    alignas(nlmsghdr) char reply[8192];
    ssize_t length = 0;
    do
        length = ::recv(fd, reply, sizeof(reply), 0);
    while (length < 0 && errno == EINTR);
    if (length < static_cast<ssize_t>(sizeof(nlmsghdr)))
        return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(header, static_cast<unsigned>(length)))
        return std::nullopt;
    answered = true;
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt; // no such socket (an error reply): not one of this host's
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    TableEntry entry;
    entry.local = AddressOf(found->idiag_family, found->id.idiag_src);
    entry.localPort = ntohs(found->id.idiag_sport);
    entry.remote = AddressOf(found->idiag_family, found->id.idiag_dst);
    entry.remotePort = ntohs(found->id.idiag_dport);
    entry.listening = found->idiag_state == TCP_LISTEN;
    entry.held = found->idiag_inode != 0;
    entry.uid = static_cast<uid_t>(found->idiag_uid);
    return entry;
}

bool IsLoopback(const asio::ip::address& address)
{
    const asio::ip::address plain = Unmapped(address);
    return plain.is_v4() ? plain.to_v4().to_bytes()[0] == 127 : plain.is_loopback();
}

// The first socket of one kernel TCP table text (the layout of /proc/net/tcp and /proc/net/tcp6) that matches.
template <typename Match>
std::optional<TableEntry> FindInTable(std::istream& table, const Match& match)
{
    std::string line;
    std::getline(table, line); // column titles
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, localField, remoteField, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        try
        {
            TableEntry entry;
            if (!ParseTableEndpoint(localField, entry.local, entry.localPort) ||
                !ParseTableEndpoint(remoteField, entry.remote, entry.remotePort))
                continue;
            entry.listening = std::stoul(state, nullptr, 16) == TCP_LISTEN;
            entry.held = inode != "0";
            entry.uid = static_cast<uid_t>(std::stoul(uid));
            if (match(entry))
                return entry;
        }
        catch (const std::exception&)
        {
            continue; // a line this parser does not understand names no socket of ours
        }
    }
    return std::nullopt;
}

// Without the kernel's socket diagnostics: the tables of every socket, whose reading costs time in proportion to
// all the sockets of the host.
template <typename Match>
std::optional<TableEntry> FindInHostTables(const Match& match)
{
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream table(path);
        if (!table)
            continue;
        if (auto found = FindInTable(table, match))
            return found;
    }
    return std::nullopt;
}

// The two ends of a TCP connection.
struct Ends
{
    asio::ip::address ours;
    uint16_t ourPort = 0;
    asio::ip::address theirs;
    uint16_t theirPort = 0;
};

Ends EndsOf(const asio::ip::tcp::endpoint& ours, const asio::ip::tcp::endpoint& theirs)
{
    return Ends{Unmapped(ours.address()), ours.port(), Unmapped(theirs.address()), theirs.port()};
}

Ends EndsOf(IPC_Socket& connection)
{
    std::string ourIp, peerIp;
    Ends ends;
    connection.GetMyEndpoint(ourIp, ends.ourPort);
    connection.GetPeerEndpoint(peerIp, ends.theirPort);
    ends.ours = Unmapped(asio::ip::make_address(ourIp));
    ends.theirs = Unmapped(asio::ip::make_address(peerIp));
    return ends;
}

// The socket with exactly these ends.
std::optional<TableEntry> FindSocket(const asio::ip::address& local, uint16_t localPort,
                                     const asio::ip::address& remote, uint16_t remotePort)
{
    const auto isIt = [&](const TableEntry& entry) {
        return entry.localPort == localPort && entry.remotePort == remotePort && entry.local == Unmapped(local) &&
               entry.remote == Unmapped(remote);
    };
    bool answered = false;
    const std::optional<TableEntry> found = AskKernel(local, localPort, remote, remotePort, answered);
    if (answered)
        return found && isIt(*found) ? WithListedOwner(found) : std::nullopt; // a listener of the port is not it
    return WithListedOwner(FindInHostTables(isIt));
}

// The peer's own socket of a TCP connection: the one with the peer's address as its local end and ours as its
// remote end. Empty when this host does not list it (a remote peer, or one that is gone).
std::optional<TableEntry> FindPeerSocket(const Ends& ends)
{
    return FindSocket(ends.theirs, ends.theirPort, ends.ours, ends.ourPort);
}

// The listener that takes the connections made to the peer's address and port: the one of that address, else
// one of the any address.
std::optional<TableEntry> FindPeerListener(const Ends& ends)
{
    const auto listens = [&](const TableEntry& entry) {
        return entry.listening && entry.localPort == ends.theirPort &&
               (entry.local == ends.theirs || entry.local.is_unspecified());
    };
    const asio::ip::address none =
        ends.theirs.is_v4() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address_v6::any();
    bool answered = false;
    const std::optional<TableEntry> found = AskKernel(ends.theirs, ends.theirPort, none, 0, answered);
    if (answered)
        return found && listens(*found) ? WithListedOwner(found) : std::nullopt;
    if (auto exact = FindInHostTables([&](const TableEntry& e) { return listens(e) && e.local == ends.theirs; }))
        return WithListedOwner(exact);
    return WithListedOwner(FindInHostTables(listens));
}
} // namespace

std::optional<uid_t> IPC_PeerCredentials::FindTcpSocketOwner(std::istream& table, const asio::ip::address& local,
                                                             uint16_t localPort, const asio::ip::address& remote,
                                                             uint16_t remotePort)
{
    const std::optional<TableEntry> found = FindInTable(table, [&](const TableEntry& entry) {
        return entry.localPort == localPort && entry.remotePort == remotePort && entry.local == Unmapped(local) &&
               entry.remote == Unmapped(remote);
    });
    return found && found->held ? std::optional<uid_t>(found->uid) : std::nullopt;
}

std::optional<uid_t> IPC_PeerCredentials::PeerUid(IPC_Socket& peer, bool isDomain)
{
    if (isDomain)
        return peer.GetDomainPeerUid();
    const std::optional<TableEntry> found = FindPeerSocket(EndsOf(peer));
    return found && found->held ? std::optional<uid_t>(found->uid) : std::nullopt;
}

namespace
{
std::optional<std::string> RefusalOf(const Ends& ends, bool allowRemote)
{
    std::optional<TableEntry> owner = FindPeerSocket(ends);
    // Not yet taken from its listener's queue (or, for a moment, not even listed): whoever holds the listener
    // takes it.
    if (!owner || !owner->held)
        if (std::optional<TableEntry> listener = FindPeerListener(ends))
            owner = listener;
    if (owner && owner->held)
        return owner->uid == ::geteuid() ? std::nullopt : std::optional<std::string>("uid " + std::to_string(owner->uid));
    if (!owner && allowRemote && !IsLoopback(ends.theirs))
        return std::nullopt;
    return std::string(owner ? "no process holds its socket" : "not a socket of this host");
}
} // namespace

std::optional<std::string> IPC_PeerCredentials::RefusalOfTcpPeer(IPC_Socket& connection, bool allowRemote)
{
    return RefusalOf(EndsOf(connection), allowRemote);
}

std::optional<std::string> IPC_PeerCredentials::RefusalOfTcpPeer(const asio::ip::tcp::endpoint& ours,
                                                                 const asio::ip::tcp::endpoint& theirs,
                                                                 bool allowRemote)
{
    return RefusalOf(EndsOf(ours, theirs), allowRemote);
}

IPC_PeerUser IPC_PeerCredentials::UserOf(IPC_Socket& peer, bool isDomain, bool allowRemote)
{
    if (const auto uid = PeerUid(peer, isDomain))
        return *uid == ::geteuid() ? IPC_PeerUser::Own : IPC_PeerUser::Other;
    if (isDomain || !allowRemote)
        return IPC_PeerUser::Unknown;
    std::string peerIp;
    uint16_t peerPort = 0;
    peer.GetPeerEndpoint(peerIp, peerPort);
    return IsLoopback(asio::ip::make_address(peerIp)) ? IPC_PeerUser::Unknown : IPC_PeerUser::Own;
}

bool IPC_PeerCredentials::IsOwnUser(IPC_Socket& peer, bool isDomain, bool allowRemote)
{
    return UserOf(peer, isDomain, allowRemote) == IPC_PeerUser::Own;
}

void IPC_PeerCredentials::SetListedOwner(IPC_ListedOwner owner)
{
    std::lock_guard lock(g_listedOwnerMutex);
    g_listedOwner = std::move(owner);
}
