#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <sys/types.h>

class IPC_Socket;

// Decides whether the peer of an accepted socket may be served.
using IPC_PeerCheck = std::function<bool(IPC_Socket& peer)>;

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

    // Whether the peer runs under this process's effective user. A TCP peer that is not in this host's socket
    // tables is remote: it passes only when allowRemote is set, and never when it comes from a loopback address.
    static bool IsOwnUser(IPC_Socket& peer, bool isDomain, bool allowRemote);

    // The owner of the socket whose local end is local:localPort and remote end remote:remotePort, in one
    // kernel TCP table text (the layout of /proc/net/tcp and /proc/net/tcp6). IPv4-mapped IPv6 addresses
    // match their IPv4 form; a socket that no process holds (inode 0) has no owner.
    static std::optional<uid_t> FindTcpSocketOwner(std::istream& table, const boost::asio::ip::address& local,
                                                   uint16_t localPort, const boost::asio::ip::address& remote,
                                                   uint16_t remotePort);
};
