#pragma once
// The inside of IPC_Socket, shared by the files that implement it: IPC_Socket.cpp (the socket itself:
// connecting, transfers, disconnecting), IPC_AsynchronousReader.cpp (the readiness wait of a connection),
// IPC_AsynchronousListener.cpp (listening and accepting) and IPC_AsynchronousHandler.cpp (waiting for
// activity on several sockets).
//
// Threads. Callers' threads connect, listen, disconnect, start operations and wait; the one network thread
// (IPC_Network) runs every completion.
//
// Locks, in the order in which they may be taken:
//  1. The socket mutex (IPC_Socket_Impl::m_mutex), one per socket. It guards everything of its socket: the
//     stream sockets, the transfer slots, the readiness wait (IPC_AsynchronousReader), the listener with its
//     acceptors, retry timer and queue (IPC_AsynchronousListener), and the list of waiting handlers. The
//     reader and the listener have no lock of their own; each of their operations takes the held lock as a
//     parameter. Every asynchronous operation is started, cancelled and closed under this mutex.
//  2. The handler mutex (IPC_AsynchronousHandler::m_mutex), one per wait. It guards that wait's flags and
//     nothing else, and is taken while a socket mutex is held (a completion or a disconnect notifies the
//     waiters), never the other way round.
// No thread holds two socket mutexes at once: a completion touches only its own socket; the listener queues
// accepted connections as bare descriptors and makes each a whole socket, before anyone can see it, as it hands
// it out; a close closes the queued descriptors. Boost.Asio takes its own locks inside the calls that start,
// cancel and close operations, and runs completions without them, so a completion may take a socket mutex.
// Nothing is logged while a socket mutex is held.
//
// Stale completions. Every kind of asynchronous operation of a socket has one slot, an IPC_PendingOperation:
// the receive, the send, the connect, the readiness wait, one accept per acceptor and the timer that retries
// a failed accept. Starting an operation puts a fresh ticket in its slot, and the completion carries that ticket.
// Ending an operation early (a disconnect, closing or replacing an acceptor, cancelling a readiness wait that
// nobody waits for any more) empties the slot, always under the socket mutex. A completion takes the socket
// mutex and looks for its ticket in its slot: found, it does its work; not found, its operation was ended
// early and it changes nothing. A caller blocked in a transfer waits on the same ticket, so an emptied slot
// also tells it that a disconnect ended its transfer. Completions reach their socket through a weak
// reference, except a transfer's, which keeps the socket alive until the caller's buffer is no longer used.

#include "IPC_BurstLog.h"
#include "IPC_Socket.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

using IPC_Lock = boost::unique_lock<boost::mutex>;

// What poll reports for fd at this moment (events and POLLERR, POLLHUP, POLLNVAL), without waiting.
short IPC_PollNow(int fd, short events);

// The slot of one kind of asynchronous operation of a socket: the ticket of the operation in flight, or none.
// Guarded by the socket mutex.
class IPC_PendingOperation
{
public:
    using Ticket = uint64_t;

    // Puts a fresh ticket, unique in the process, in the slot and returns it.
    Ticket Start();
    bool IsPending() const { return m_ticket != 0; }
    bool Holds(Ticket ticket) const { return ticket != 0 && ticket == m_ticket; }
    // True when the slot holds ticket, which it then lets go: the operation has ended normally.
    bool Redeem(Ticket ticket);
    // Ends the operation in flight early: its completion will not find its ticket.
    void Forget() { m_ticket = 0; }

private:
    Ticket m_ticket = 0;
};

// Starts an operation in a slot and lets go of it on every way out of the scope that started it, unless it
// was ended otherwise meanwhile. The socket mutex is held whenever the scope ends.
class IPC_StartedOperation
{
public:
    explicit IPC_StartedOperation(IPC_PendingOperation& slot) : m_slot(slot), m_ticket(slot.Start()) {}
    ~IPC_StartedOperation() { m_slot.Redeem(m_ticket); }
    IPC_StartedOperation(const IPC_StartedOperation&) = delete;
    IPC_StartedOperation& operator=(const IPC_StartedOperation&) = delete;

    IPC_PendingOperation::Ticket Ticket() const { return m_ticket; }

private:
    IPC_PendingOperation& m_slot;
    IPC_PendingOperation::Ticket m_ticket;
};

// ---------------------------------------------------------------------------------------------------------
// The readiness wait of a connected socket: a wait for something to read (or a close by the peer) that reads
// nothing and, when it completes, wakes the socket's waiters. At most one is pending; it serves every waiter.
// A completion only says "look again": whether there is activity is always asked of the socket itself, since
// the network thread may report a readiness that a direct read has used up meanwhile.
class IPC_AsynchronousReader
{
public:
    using Owner = std::weak_ptr<IPC_Socket::IPC_Socket_Impl>;

    // Starts the wait on the stream unless one is pending; the completion goes to the owner's
    // ReadinessCompleted.
    void Arm(const IPC_Lock& lock, IPC_Network::TcpSocket& stream, const Owner& owner);
    void Arm(const IPC_Lock& lock, IPC_Network::DomainSocket& stream, const Owner& owner);
    bool IsPending(const IPC_Lock& lock) const;
    // The completion with ticket: true when it ends the pending wait.
    bool Completed(const IPC_Lock& lock, IPC_PendingOperation::Ticket ticket);
    // The pending wait is cancelled or its stream closed by the caller; its completion is then stale.
    void Forget(const IPC_Lock& lock);

private:
    IPC_PendingOperation m_wait;
};

// ---------------------------------------------------------------------------------------------------------
// The accepting side of a socket: a TCP acceptor or a socket file, one accept pending on each while the queue
// of accepted connections has room, the queue itself, and a timer that retries a failed accept after a pause.
class IPC_AsynchronousListener
{
public:
    using Owner = std::weak_ptr<IPC_Socket::IPC_Socket_Impl>;

    // Connections taken from the kernel that wait for Accept: each listener may always hold this many, and more
    // while all listeners of the process together hold fewer than a quarter of the descriptors it may open
    // (QueueBudget). Beyond that the kernel's backlog holds them, in no descriptor of this process. Under a
    // flood the kernel's backlog must not overflow while a client makes its connections (one whose final
    // acknowledgement is dropped is lost, or overtaken by a later one), and the connections the flood has not
    // reset yet when they are taken would soon fill a small queue: the queue lets go of those reset since
    // whenever it has doubled and whenever it is full (Sweep), and TakeQueued of a reset one it meets first.
    static constexpr size_t kMaxQueued = 16;
    // The most connections all listeners of the process hold together, for a limit of open descriptors of
    // descriptorLimit (RLIM_INFINITY for none).
    static size_t QueueBudget(unsigned long long descriptorLimit);

    explicit IPC_AsynchronousListener(IPC_Network& network);

    // TCP, with the address policy of IPC_Socket::Listen. Replaces an earlier TCP acceptor.
    void ListenTo(const IPC_Lock& lock, const std::string& host, uint16_t port, bool allowNonLoopback,
                  bool ipv4Fallback, bool reuse, const Owner& owner);
    // A socket file at path, owner-only; errors are classified by errors. Replaces an earlier socket file.
    void ListenTo(const IPC_Lock& lock, const std::string& path, const IPC_Socket::IPC_Socket_Impl& errors,
                  const Owner& owner);
    bool IsListening(const IPC_Lock& lock) const;
    bool HasQueued(const IPC_Lock& lock) const;
    // Starts an accept on each acceptor that has none pending, unless the queue is full or a failed accept
    // is being waited out.
    void StartAccepts(const IPC_Lock& lock, const Owner& owner);
    // The oldest queued connection, or null; reports gets the lines to log.
    std::unique_ptr<IPC_Socket> TakeQueued(const IPC_Lock& lock, const Owner& owner, std::vector<IPC_LogLine>& reports);

    // Completion of the accept with ticket, which also takes what else the kernel has queued: true when it
    // queued a connection. reports gets the lines to log.
    bool AcceptCompleted(const IPC_Lock& lock, IPC_PendingOperation::Ticket ticket, bool domain,
                         const boost::system::error_code& error,
                         const std::shared_ptr<IPC_Network::TcpSocket>& tcp,
                         const std::shared_ptr<IPC_Network::DomainSocket>& local, const Owner& owner,
                         std::vector<IPC_LogLine>& reports);
    // Completion of the retry or recheck timer with ticket; reports gets the lines to log.
    void RetryDue(const IPC_Lock& lock, IPC_PendingOperation::Ticket ticket, const Owner& owner,
                  std::vector<IPC_LogLine>& reports);

    // Stops listening: closes the acceptors (removing the socket file this listener bound) and the queued
    // connections, and ends the pending accepts and the retry. Returns the first error of closing.
    boost::system::error_code Close(const IPC_Lock& lock);

    boost::asio::ip::tcp::endpoint LocalTcpEndpoint(const IPC_Lock& lock, boost::system::error_code& ec) const;
    boost::asio::local::stream_protocol::endpoint LocalDomainEndpoint(const IPC_Lock& lock,
                                                                      boost::system::error_code& ec) const;

private:
    void TryListenTo(const boost::asio::ip::address* address, uint16_t port, bool reuse, bool ipv6);
    // A connection taken from the kernel and not yet handed out: its descriptor alone.
    struct Accepted
    {
        int fd;
        bool domain;
    };
    // Queues one accepted connection.
    void Keep(int fd, bool domain);
    // Whether one more connection may be queued; a full queue is swept first.
    bool HasRoom();
    // Closes the queued TCP connections that their peers have reset since they were taken, all but the newest
    // (so that what HasQueued said holds), in one look at them all.
    void Sweep();
    void PopFront();
    // Looks at a full queue again after a while (kRecheckFull), unless that is pending already.
    void StartRecheck(const Owner& owner);
    // Moves the lines to log that came where nobody collected them into reports.
    void HandOver(std::vector<IPC_LogLine>& reports);
    static bool HasFailed(int fd);
    void CloseFailed(int fd);
    // Takes the connections the kernel has queued without waiting; returns why accepting failed, or nothing.
    std::string Drain(bool domain);
    // Arms timer in slot to call the owner's AcceptRetryDue after delay, while the listener listens.
    void StartTimer(std::unique_ptr<boost::asio::steady_timer>& timer, IPC_PendingOperation& slot,
                    std::chrono::milliseconds delay, const Owner& owner);
    void StartRetry(const Owner& owner);
    boost::system::error_code CloseDomainAcceptor();

    IPC_Network& m_network;
    std::unique_ptr<IPC_Network::TcpAcceptor> m_acceptor;
    std::unique_ptr<IPC_Network::DomainAcceptor> m_domainAcceptor;
    IPC_PendingOperation m_tcpAccept;
    IPC_PendingOperation m_domainAccept;
    std::deque<Accepted> m_queue;
    // QueueBudget for the descriptor limit when the listener last began to listen.
    size_t m_budget = kMaxQueued;
    // The queue's length at which it is swept next (HasRoom).
    size_t m_sweepAt = kMaxQueued;
    // How many connections were ever queued: a completion that queued one notifies the waiters.
    uint64_t m_kept = 0;
    boost::asio::ip::tcp m_tcpProtocol = boost::asio::ip::tcp::v6();
    boost::system::error_code m_listenError;

    // A failed accept is retried after a pause that doubles up to a limit, and reported once per run.
    std::unique_ptr<boost::asio::steady_timer> m_retryTimer;
    IPC_PendingOperation m_retry;
    std::unique_ptr<boost::asio::steady_timer> m_recheckTimer;
    IPC_PendingOperation m_recheck;
    // Lines to log that came where nobody collected them (StartAccepts, say); the next caller that does takes
    // them.
    std::vector<IPC_LogLine> m_unreported;
    std::chrono::milliseconds m_retryDelay;
    IPC_BurstLog m_failures;
    // Connections closed because their peers had reset them: a line each would let any local user fill the log.
    IPC_BurstLog m_resets;

    // The socket file this listener bound, so that closing removes that file and nothing that replaced it.
    std::string m_socketPath;
    dev_t m_socketDevice = 0;
    ino_t m_socketInode = 0;
};

// ---------------------------------------------------------------------------------------------------------
// The waiting side of one IPC_Socket::WaitForActivity: registered with each socket of the set while it waits,
// notified by completions, by a socket found active, and by a disconnect.
class IPC_AsynchronousHandler
{
public:
    using Sockets = std::vector<std::shared_ptr<IPC_Socket::IPC_Socket_Impl>>;

    explicit IPC_AsynchronousHandler(const Sockets& sockets) : m_sockets(sockets) {}
    // Does what ShutDown does: no completion can reach the handler once it is gone.
    ~IPC_AsynchronousHandler();
    IPC_AsynchronousHandler(const IPC_AsynchronousHandler&) = delete;
    IPC_AsynchronousHandler& operator=(const IPC_AsynchronousHandler&) = delete;

    void StartNotifications();
    // Returns once notified, or after milliseconds (0: no limit).
    void WaitForNotification(int milliseconds);
    // Something may have happened on a socket of the set.
    void Notify();
    // A socket of the set was disconnected, during the wait or before it: the wait ends.
    void NotifyClosed();
    bool WasClosed();
    void ShutDown();

    // IPC_Socket::WaitForActivity.
    static bool WaitForActivity(const Sockets& sockets, int32_t milliseconds);

private:
    bool m_notified = false;
    bool m_closed = false;
    boost::mutex m_mutex;
    boost::condition_variable m_condition;
    const Sockets& m_sockets;
};

// ---------------------------------------------------------------------------------------------------------
class IPC_Socket::IPC_Socket_Impl : public std::enable_shared_from_this<IPC_Socket::IPC_Socket_Impl>
{
public:
    IPC_Socket_Impl();
    // A connection the listener accepted; it starts connected.
    explicit IPC_Socket_Impl(std::unique_ptr<IPC_Network::TcpSocket> stream);
    explicit IPC_Socket_Impl(std::unique_ptr<IPC_Network::DomainSocket> stream);
    ~IPC_Socket_Impl();

    // No deadline: no limit. A disconnect from another thread ends a connect in progress (socket_closed).
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    // IPC_Socket::Connect over TCP: the addresses side by side, the first that connects and that verdict (if
    // any) does not refuse winning. False when every address that took the connection was refused and none
    // failed otherwise.
    bool Connect(IPC_ConnectionEndpoints& endpoints, const Deadline& deadline, const IPC_TcpPeerVerdict& verdict);
    void Connect(boost::asio::local::stream_protocol::endpoint& endpoint, const Deadline& deadline);
    // IPC_Socket::Resolve.
    std::unique_ptr<IPC_ConnectionEndpoints> Resolve(const std::string& host, uint16_t port, const Deadline& deadline);
    // Disconnects, and every later connect fails at once.
    void Abort();
    bool IsConnected();
    // Not connected, or the peer reset the connection, or closed or shut down its side with nothing left unread.
    bool IsPeerGone();
    bool HasFailed();
    bool IsListening();
    // Closes the stream or stops listening; ends every transfer and wakes every waiter of this socket.
    void Disconnect();
    boost::asio::ip::tcp::endpoint GetLocalEndpoint();
    boost::asio::ip::tcp::endpoint GetRemoteEndpoint();
    boost::asio::local::stream_protocol::endpoint GetLocalDomainEndpoint();
    std::optional<uid_t> GetDomainPeerUid();
    bool HasActivity();
    size_t Receive(char* buffer, size_t length, boost::system::error_code& error);
    size_t Send(const char* buffer, size_t length, boost::system::error_code& error);
    void StartIncomingDataNotification(IPC_AsynchronousHandler* handler);
    void StopIncomingDataNotification(IPC_AsynchronousHandler* handler);
    void ListenTo(const std::string& host, uint16_t port, bool allowNonLoopback, bool ipv4Fallback, bool reuse);
    void ListenTo(const std::string& path);
    // IPC_Socket::Accept, or with wait false IPC_Socket::TryAccept.
    std::unique_ptr<IPC_Socket> Accept(bool wait);
    void ThrowErrorException(const std::string& context, const boost::system::error_code& error) const;
    void EndpointToIPAndPort(const boost::asio::ip::tcp::endpoint& endpoint, std::string& ip, uint16_t& port) const;

    // Completions, on the network thread.
    void ReadinessCompleted(IPC_PendingOperation::Ticket ticket);
    void ConnectCompleted(IPC_PendingOperation::Ticket ticket);
    // The wait of one of a TCP connect's attempts (index) has ended.
    void AttemptCompleted(IPC_PendingOperation::Ticket ticket, const std::shared_ptr<std::deque<bool>>& waiting,
                          size_t index);
    void AcceptCompleted(IPC_PendingOperation::Ticket ticket, bool domain, const boost::system::error_code& error,
                         const std::shared_ptr<IPC_Network::TcpSocket>& tcp,
                         const std::shared_ptr<IPC_Network::DomainSocket>& local);
    void AcceptRetryDue(IPC_PendingOperation::Ticket ticket);

private:
    // One direction of transfer: at most one receive (or send) is in progress at a time.
    struct TransferSlot
    {
        IPC_PendingOperation operation;
        // What the completion of the asynchronous part reported: bytes and error.
        std::optional<std::pair<size_t, boost::system::error_code>> result;
        boost::condition_variable condition;
    };

    // What one direct attempt gave: nothing yet (the socket would block), or a count and an error.
    using DirectResult = std::optional<std::pair<size_t, boost::system::error_code>>;

    // Connects the stream installed for this connect (non-blocking) to endpoint; the socket mutex is let go
    // while it waits. Throws socket_closed when a disconnect ends it; returns the connect's error.
    template <typename Stream, typename Endpoint>
    boost::system::error_code ConnectStream(IPC_Lock& lock, Stream& stream, const Endpoint& endpoint,
                                            const Deadline& deadline);
    // Starts an attempt of a TCP connect: a new non-blocking stream connecting to endpoint. Null, with error set,
    // when the connect failed at once.
    std::unique_ptr<IPC_Network::TcpSocket> StartAttempt(const boost::asio::ip::tcp::endpoint& endpoint,
                                                         boost::system::error_code& error);

    template <typename Direct, typename StartAsync>
    size_t Transfer(IPC_Lock& lock, TransferSlot& slot, const char* closedText, Direct direct, StartAsync startAsync,
                    boost::system::error_code& error);
    void TransferCompleted(TransferSlot& slot, IPC_PendingOperation::Ticket ticket,
                           const boost::system::error_code& error, size_t count);

    bool ConnectedLocked() const { return m_tcpSocket || m_domainSocket; }
    int NativeHandleLocked() const;
    bool ReadableLocked() const;
    void PrepareStream();
    void NotifyHandlersLocked();

    IPC_Network* m_network;
    boost::mutex m_mutex;
    std::unique_ptr<IPC_Network::TcpSocket> m_tcpSocket;
    std::unique_ptr<IPC_Network::DomainSocket> m_domainSocket;
    TransferSlot m_recv;
    TransferSlot m_send;
    // The connect in progress: its result is only that the stream became writable.
    TransferSlot m_connect;
    IPC_AsynchronousReader m_reader;
    std::unique_ptr<IPC_AsynchronousListener> m_listener;
    // The waits this socket is part of now.
    std::vector<IPC_AsynchronousHandler*> m_handlers;
    // Disconnected since it last connected or listened: a wait that starts on it ends at once.
    bool m_closed = false;
    // Aborted: it connects no more.
    bool m_aborted = false;
};
