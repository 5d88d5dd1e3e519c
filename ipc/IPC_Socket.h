#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

class IPC_AsynchronousListener;
class IPC_ConnectionDescriptor;
class IPC_ConnectionEndpoints;
class IPC_DomainSocketConnectionDescriptor;

// The process's one network thread and the I/O context it runs. Every socket's receives, sends, accepts and
// readiness waits complete on that thread; resolving, connecting, binding and listening run in the caller.
class IPC_Network
{
public:
    using TcpSocket = boost::asio::ip::tcp::socket;
    using TcpAcceptor = boost::asio::ip::tcp::acceptor;
    using DomainSocket = boost::asio::local::stream_protocol::socket;
    using DomainAcceptor = boost::asio::local::stream_protocol::acceptor;

    // The process-wide instance, made (and its thread started) by the first call. Null after ShutdownNetwork.
    static IPC_Network* GetInstance();
    // Stops the network thread and destroys the instance; no socket may be made or used afterwards.
    static void ShutdownNetwork();

    virtual std::unique_ptr<TcpSocket> CreateNetworkSocket();
    virtual std::unique_ptr<TcpAcceptor> CreateAcceptor();
    virtual std::unique_ptr<DomainSocket> CreateDomainNetworkSocket();
    virtual std::unique_ptr<DomainAcceptor> CreateDomainAcceptor();
    // Resolves in the calling thread; the result holds at least one endpoint. Throws std::runtime_error
    // "IPC_Network::Resolve(hostname=..." otherwise.
    virtual std::unique_ptr<IPC_ConnectionEndpoints> Resolve(const char* host, uint16_t port);
    virtual ~IPC_Network();

    // Releases the work guard, stops the context and joins the network thread (not from that thread).
    void Done();

private:
    IPC_Network();
    void Run();

    boost::asio::io_context m_context;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::unique_ptr<boost::thread> m_thread;

    static std::unique_ptr<IPC_Network> m_singleton;
    static std::once_flag m_highlander_flag;
};

// Whether the peer of a TCP connection just made, with these local and remote ends, may be talked to: nothing
// when it may, otherwise why not.
using IPC_TcpPeerVerdict = std::function<std::optional<std::string>(const boost::asio::ip::tcp::endpoint& ours,
                                                                    const boost::asio::ip::tcp::endpoint& theirs)>;

// One blocking TCP or Unix-domain stream socket. Calls block the calling thread while the network thread
// completes the transfer; at most one receive and one send may be in progress at a time, from two threads.
class IPC_Socket
{
public:
    // The connection is gone, or never was.
    class socket_closed : public std::runtime_error
    {
    public:
        explicit socket_closed(const char* what) : std::runtime_error(what) {}
        explicit socket_closed(const std::string& what) : std::runtime_error(what) {}
    };
    class buffer_is_null : public std::runtime_error
    {
    public:
        explicit buffer_is_null(const char* what) : std::runtime_error(what) {}
        explicit buffer_is_null(const std::string& what) : std::runtime_error(what) {}
    };
    class IPC_Socket_Impl;

    IPC_Socket();
    ~IPC_Socket();
    IPC_Socket(const IPC_Socket&) = delete;
    IPC_Socket& operator=(const IPC_Socket&) = delete;

    // How long a TCP connect waits for an address of a name before it tries the next one as well.
    static constexpr std::chrono::milliseconds kNextAddressDelay{250};

    // TCP connect to the first resolved address of host that accepts (see Resolve and the endpoints form).
    void Connect(const char* host, uint16_t port);
    // Unix-domain connect to the socket file directory/name. The peer must run under this process's
    // effective user; otherwise the socket is disconnected and std::runtime_error names the peer's user.
    void Connect(const std::string& directory, const std::string& name);
    // As above, giving up after limit (0: no limit), name resolution included, with the error "Connection timed
    // out": a peer that never answers, or whose queue of connections stays full, cannot hold the caller.
    void Connect(const char* host, uint16_t port, std::chrono::milliseconds limit);
    void Connect(const std::string& directory, const std::string& name, std::chrono::milliseconds limit);
    // TCP connect to the addresses of endpoints, from its cursor on, giving each a chance: an address that has
    // not connected after kNextAddressDelay (or that failed) has the next one started beside it, sooner when the
    // addresses left would not all be started by the deadline otherwise, and the attempts go on side by side.
    // The first that connects and that verdict, when given, does not refuse is kept; the others are closed, and so
    // is each that verdict refuses (the race goes on). Gives up at deadline (none: no limit) with the error
    // "Connection timed out"; when every address failed, the last failure is thrown.
    // Returns false when every address that took the connection was refused and none failed otherwise.
    bool Connect(IPC_ConnectionEndpoints& endpoints, const std::optional<std::chrono::steady_clock::time_point>& deadline,
                 const IPC_TcpPeerVerdict& verdict = {});
    // The addresses of host (a name, or a numeric address, which needs no resolver) and port, for Connect.
    // Throws std::runtime_error "IPC_Network::Resolve(hostname=..." when the name does not resolve, or has not by
    // deadline (none: no limit), and socket_closed "Socket closed while connecting." when an Abort came first:
    // the caller waits no longer than that for the system's resolver, whose own limits are long.
    std::unique_ptr<IPC_ConnectionEndpoints> Resolve(const std::string& host, uint16_t port,
                                                     const std::optional<std::chrono::steady_clock::time_point>& deadline);
    // Disconnects, from any thread, ending a connect in progress, name resolution included (socket_closed
    // "Socket closed while connecting."); every later connect of this socket fails the same way at once.
    void Abort();

    // TCP listen. Empty host: the any address; "localhost": ::1; other hosts must be numeric addresses, and
    // non-loopback ones need allowNonLoopback. IPv6 is tried first; ipv4Fallback retries the any or loopback
    // address on IPv4.
    void Listen(uint16_t port, const std::string& host, bool allowNonLoopback, bool ipv4Fallback, bool reuseAddress);
    // Unix-domain listen on directory/name ("auto": a random name). The socket file gets mode 0600 and is
    // removed when the socket stops listening; an existing file at the path that is not a socket is refused.
    void Listen(const std::string& directory, const std::string& name, bool unused);
    // The oldest accepted connection, waiting for one while the socket listens. At most a few accepted
    // connections wait here; further ones wait in the kernel's backlog.
    std::unique_ptr<IPC_Socket> Accept();
    // As Accept, without waiting: null when no connection can be taken now.
    std::unique_ptr<IPC_Socket> TryAccept();

    // Closes the connection or stops listening; wakes a blocked receive, send or accept and every wait on
    // this socket. Harmless when idle.
    void Disconnect();
    bool IsConnected() const;
    bool IsListening() const;
    // Whether the peer has reset the connection, or closed or shut down its side with nothing it sent left
    // unread (or there is no connection); reads nothing.
    bool IsPeerGone();
    // Whether the connection has failed: its peer reset it, mostly. Nothing can be read from it any more, and
    // no socket table names its peer's user. Reads nothing.
    bool HasFailed();

    // One transfer each: returns what the first completed read delivered (at least one byte unless it
    // throws) or what the first completed write took. Callers that need the full length loop.
    size_t Recv(char* buffer, size_t length);
    size_t Send(const char* buffer, size_t length);
    // Discards up to length received bytes (one receive) and returns how many.
    size_t Skip(size_t length);

    // Local TCP address ("::" is reported as "::1") and port, of the connection or the listener.
    void GetMyEndpoint(std::string& ip, uint16_t& port);
    void GetPeerEndpoint(std::string& ip, uint16_t& port);
    // Socket file path of the local Unix-domain address, of the connection or the listener.
    void GetMyDomainEndpoint(std::string& path);
    // The user the peer of a connected Unix-domain socket runs under (SO_PEERCRED).
    std::optional<uid_t> GetDomainPeerUid();

    void SetLocalDomainName(const std::string& directory, const std::string& name);
    std::shared_ptr<IPC_DomainSocketConnectionDescriptor> GetDescriptor() const;
    // Where a listening socket can be reached: its domain descriptor, or its bound TCP address and port
    // ("::" reported as "::1").
    std::shared_ptr<IPC_ConnectionDescriptor> GetListenDescriptor(bool isDomain);

    // Whether there is something to do: data or a close to read, or an accepted connection queued.
    bool HasActivity();
    // Waits until a socket of the set has activity (true), or until a socket of the set is disconnected, by
    // this process, during the wait or before it (false unless another has activity). milliseconds < 0: only
    // check; 0: no limit. Several threads may wait on one socket at once. Leaves no readiness wait of its own
    // pending when it returns, unless a transfer or another wait shares the socket.
    static bool WaitForActivity(const std::set<IPC_Socket*>& sockets, int32_t milliseconds);

    static void ShutdownNetwork();

private:
    friend class IPC_AsynchronousListener;

    // A socket around an implementation that holds an accepted connection.
    explicit IPC_Socket(std::shared_ptr<IPC_Socket_Impl> impl);

    std::shared_ptr<IPC_Socket_Impl> m_impl;
    std::shared_ptr<IPC_DomainSocketConnectionDescriptor> m_domainDescriptor;
};

// The resolved addresses of one TCP host and port, in the resolver's order.
class IPC_ConnectionEndpoints
{
public:
    using Endpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;

    // Resolves at once in the calling thread; a failure is kept in GetError, not thrown.
    IPC_ConnectionEndpoints(boost::asio::io_context& context, const std::string& host, uint16_t port);
    // The addresses of host known already, in this order.
    IPC_ConnectionEndpoints(const std::string& host, uint16_t port, std::vector<Endpoint> endpoints);

    bool HasNext() const;
    // How many addresses Next has still to give.
    size_t Remaining() const;
    std::shared_ptr<Endpoint> Next();
    const std::string& GetHost() const { return m_host; }
    uint16_t GetPort() const { return m_port; }
    const boost::system::error_code& GetError() const { return m_error; }
    // Connects to the first endpoint from the cursor on that accepts; throws through the socket's error
    // classification when none does.
    void ConnectAny(IPC_Network::TcpSocket& socket, IPC_Socket::IPC_Socket_Impl& impl);

private:
    std::string m_host;
    uint16_t m_port;
    boost::system::error_code m_error;
    std::vector<Endpoint> m_endpoints;
    size_t m_cursor = 0;
};
