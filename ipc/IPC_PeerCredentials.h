#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <sys/types.h>

class IPC_Socket;

// Whose the peer of a connection is, as far as this host can tell: this process's user, another, or nobody
// can say (a TCP peer that is gone, or that is not in this host's socket tables).
enum class IPC_PeerUser
{
    Own,
    Other,
    Unknown,
};

// Decides whose the peer of an accepted socket is; it may throw when the peer is gone meanwhile.
using IPC_PeerCheck = std::function<IPC_PeerUser(IPC_Socket& peer)>;

// The user that this host's socket tables list as the owner of the TCP socket bound to localPort: listed, unless
// a test replaces it (IPC_PeerCredentials::SetListedOwner).
using IPC_ListedOwner = std::function<uid_t(uint16_t localPort, uid_t listed)>;

// Which local user the peer of a connection runs under.
class IPC_PeerCredentials
{
public:
    // The peer's user: SO_PEERCRED for a Unix-domain socket; for TCP the owner of the peer's socket in this
    // host's socket tables. Empty when the host cannot tell (a remote peer, or one that already closed its
    // socket, which the tables list as root's).
    static std::optional<uid_t> PeerUid(IPC_Socket& peer, bool isDomain);

    // Why the peer of a TCP connection that this process made may not be talked to, or nothing when it may: it
    // must run under this process's effective user. The host's socket tables name the user of the process that
    // took the connection from its listener's queue or, until one has, of the listener that holds it. A peer that
    // is not in the tables is remote: it passes only when allowRemote is set and it is not a loopback address.
    static std::optional<std::string> RefusalOfTcpPeer(IPC_Socket& connection, bool allowRemote);
    // The same for a connection whose ends are ours and theirs.
    static std::optional<std::string> RefusalOfTcpPeer(const boost::asio::ip::tcp::endpoint& ours,
                                                       const boost::asio::ip::tcp::endpoint& theirs, bool allowRemote);

    // Whose the peer is. A TCP peer that is not in this host's socket tables, or whose socket no process holds
    // any more, is Unknown, unless allowRemote is set and it comes from an address that is not a loopback one:
    // then it is a remote peer, taken as Own. Throws when the connection's ends cannot be asked (a peer gone).
    static IPC_PeerUser UserOf(IPC_Socket& peer, bool isDomain, bool allowRemote);
    // UserOf is Own.
    static bool IsOwnUser(IPC_Socket& peer, bool isDomain, bool allowRemote);

    // Replaces the owner that the socket tables list for every TCP socket looked up from now on (empty: as
    // listed), so that a test or a fuzz target can play another user's sockets without another user. Whether a
    // socket is listed, and whether a process holds it, stays the host's answer.
    static void SetListedOwner(IPC_ListedOwner owner);

    // The owner of the socket whose local end is local:localPort and remote end remote:remotePort, in one
    // kernel TCP table text (the layout of /proc/net/tcp and /proc/net/tcp6). IPv4-mapped IPv6 addresses
    // match their IPv4 form; a socket that no process holds (inode 0) has no owner.
    static std::optional<uid_t> FindTcpSocketOwner(std::istream& table, const boost::asio::ip::address& local,
                                                   uint16_t localPort, const boost::asio::ip::address& remote,
                                                   uint16_t remotePort);
};
