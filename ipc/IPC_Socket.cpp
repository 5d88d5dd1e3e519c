// The socket and its implementation: connecting, transfers, disconnecting, endpoints and the start and stop
// of activity notification. The locking order and how stale completions are told apart are written at the
// top of IPC_SocketImpl.h.

#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_Log.h"
#include "IPC_SocketConnectionDescriptor.h"
#include "IPC_SocketImpl.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/chrono.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;
using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

namespace
{
// Skip discards through a bounded scratch buffer, so a length taken from a peer never sizes an allocation.
constexpr size_t kSkipChunk = 64 * 1024;

// How long a transfer keeps trying the socket directly before the network thread takes over the wait.
constexpr boost::chrono::microseconds kDirectPoll(50);

// The direct attempt found nothing to read or no room to write; the network thread waits for it instead.
bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

error_code LastError()
{
    return error_code(errno, boost::system::system_category());
}

void ThrowIfError(const error_code& ec, const char* operation)
{
    if (ec)
        throw boost::system::system_error(ec, operation);
}

} // namespace

short IPC_PollNow(int fd, short events)
{
    // A signal that interrupts the call is no answer: the process may get signals at any rate (the crash
    // handler's own, for one), and each would otherwise fail whatever waits on the socket.
    pollfd entry{fd, events, 0};
    for (;;)
    {
        const int ready = ::poll(&entry, 1, 0);
        if (ready >= 0)
            return ready > 0 ? entry.revents : 0;
        if (errno != EINTR)
            throw boost::system::system_error(LastError(), "poll");
    }
}

// =========================================================================================================
// IPC_PendingOperation

IPC_PendingOperation::Ticket IPC_PendingOperation::Start()
{
    static std::atomic<Ticket> s_last{0};
    m_ticket = s_last.fetch_add(1, std::memory_order_relaxed) + 1;
    return m_ticket;
}

bool IPC_PendingOperation::Redeem(Ticket ticket)
{
    if (!Holds(ticket))
        return false;
    m_ticket = 0;
    return true;
}

// =========================================================================================================
// IPC_Socket::IPC_Socket_Impl

IPC_Socket::IPC_Socket_Impl::IPC_Socket_Impl() : m_network(IPC_Network::GetInstance())
{
    if (!m_network)
        throw std::runtime_error("IPC_Socket: the network has been shut down");
    m_listener = std::make_unique<IPC_AsynchronousListener>(*m_network);
}

IPC_Socket::IPC_Socket_Impl::IPC_Socket_Impl(std::unique_ptr<IPC_Network::TcpSocket> stream) : IPC_Socket_Impl()
{
    m_tcpSocket = std::move(stream);
    PrepareStream();
}

IPC_Socket::IPC_Socket_Impl::IPC_Socket_Impl(std::unique_ptr<IPC_Network::DomainSocket> stream) : IPC_Socket_Impl()
{
    m_domainSocket = std::move(stream);
    PrepareStream();
}

IPC_Socket::IPC_Socket_Impl::~IPC_Socket_Impl()
{
    // Nobody else reaches this socket any more; the socket file goes, queued connections are closed.
    IPC_Lock lock(m_mutex);
    m_listener->Close(lock);
}

bool IPC_Socket::IPC_Socket_Impl::IsConnected()
{
    IPC_Lock lock(m_mutex);
    return ConnectedLocked();
}

bool IPC_Socket::IPC_Socket_Impl::IsListening()
{
    IPC_Lock lock(m_mutex);
    return m_listener->IsListening(lock);
}

void IPC_Socket::IPC_Socket_Impl::PrepareStream()
{
    // Transfers first try the socket directly and never block there; asynchronous operations take over
    // only when the kernel has nothing to give or no room to take.
    if (m_tcpSocket)
    {
        m_tcpSocket->non_blocking(true);
        // Small request and reply messages go out at once instead of waiting for an acknowledgement.
        error_code ignored;
        m_tcpSocket->set_option(Tcp::no_delay(true), ignored);
    }
    else if (m_domainSocket)
        m_domainSocket->non_blocking(true);
}

namespace
{
// Names being resolved by helper threads at once in this process, and the most there may be: a lookup given up
// on goes on until the resolver gives up itself, and those must not pile up.
std::atomic<int> g_lookups{0};
constexpr int kMostLookups = 64;

// One name's lookup, shared by the helper thread that makes it and the connect that waits for it; done and what
// it found are guarded by the socket mutex of that connect while it still exists.
struct Lookup
{
    bool done = false;
    error_code error;
    std::vector<IPC_ConnectionEndpoints::Endpoint> endpoints;
};

void ResolveInto(Lookup& lookup, const std::string& host, uint16_t port)
{
    asio::io_context context;
    Tcp::resolver resolver(context);
    const auto results = resolver.resolve(host, std::to_string(port), Tcp::resolver::numeric_service, lookup.error);
    for (const auto& entry : results)
        lookup.endpoints.push_back(entry.endpoint());
}

std::unique_ptr<IPC_ConnectionEndpoints> EndpointsOf(const std::string& host, uint16_t port, Lookup& lookup)
{
    if (lookup.error)
        throw std::runtime_error("IPC_Network::Resolve(hostname=\"" + host + "\"): " + lookup.error.message());
    if (lookup.endpoints.empty())
        throw std::runtime_error("IPC_Network::Resolve(hostname=\"" + host + "\"): null host address list");
    return std::make_unique<IPC_ConnectionEndpoints>(host, port, std::move(lookup.endpoints));
}
} // namespace

std::unique_ptr<IPC_ConnectionEndpoints> IPC_Socket::IPC_Socket_Impl::Resolve(const std::string& host, uint16_t port,
                                                                              const Deadline& deadline)
{
    // An address needs no resolver.
    error_code numeric;
    const asio::ip::address address = asio::ip::make_address(host, numeric);
    if (!numeric)
        return std::make_unique<IPC_ConnectionEndpoints>(
            host, port, std::vector<IPC_ConnectionEndpoints::Endpoint>{IPC_ConnectionEndpoints::Endpoint(address, port)});

    // A name is looked up by a thread of its own, for the system's resolver cannot be interrupted nor given a
    // limit: a name server that never answers holds it for as long as the resolver's own time-outs say (ten
    // seconds and more). The caller waits only until its deadline or an Abort, and the lookup is left to end
    // on its own.
    IPC_Lock lock(m_mutex);
    if (m_aborted)
        throw IPC_Socket::socket_closed("Socket closed while connecting.");
    TransferSlot& slot = m_connect;
    const IPC_StartedOperation started(slot.operation);
    const IPC_PendingOperation::Ticket ticket = started.Ticket();
    if (g_lookups.fetch_add(1) >= kMostLookups)
    {
        g_lookups.fetch_sub(1);
        throw std::runtime_error("IPC_Network::Resolve(hostname=\"" + host + "\"): too many names being resolved");
    }
    const auto lookup = std::make_shared<Lookup>();
    try
    {
        std::thread([lookup, host, port, owner = weak_from_this()] {
            auto found = std::make_shared<Lookup>();
            ResolveInto(*found, host, port);
            g_lookups.fetch_sub(1);
            const auto impl = owner.lock();
            if (!impl)
                return; // nobody waits any more
            {
                IPC_Lock done(impl->m_mutex);
                *lookup = std::move(*found);
                lookup->done = true;
            }
            impl->m_connect.condition.notify_all();
        }).detach();
    }
    catch (const std::system_error& e)
    {
        g_lookups.fetch_sub(1);
        throw std::runtime_error("IPC_Network::Resolve(hostname=\"" + host + "\"): " + e.what());
    }

    const auto settled = [&] { return lookup->done || !slot.operation.Holds(ticket); };
    while (!settled())
    {
        if (!deadline)
        {
            slot.condition.wait(lock, settled);
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("IPC_Network::Resolve(hostname=\"" + host +
                                     "\"): " + error_code(asio::error::timed_out).message());
        slot.condition.wait_for(lock, boost::chrono::milliseconds(left.count()), settled);
    }
    if (!lookup->done)
        throw IPC_Socket::socket_closed("Socket closed while connecting.");
    return EndpointsOf(host, port, *lookup);
}

std::unique_ptr<IPC_Network::TcpSocket> IPC_Socket::IPC_Socket_Impl::StartAttempt(const Tcp::endpoint& endpoint,
                                                                                 error_code& error)
{
    auto stream = m_network->CreateNetworkSocket();
    stream->open(endpoint.protocol(), error);
    if (!error)
        stream->non_blocking(true, error);
    while (!error && ::connect(stream->native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
    {
        if (errno == EINPROGRESS)
            break;
        if (errno != EINTR)
            error = LastError();
    }
    if (error)
        stream.reset();
    return stream;
}

bool IPC_Socket::IPC_Socket_Impl::Connect(IPC_ConnectionEndpoints& endpoints, const Deadline& deadline,
                                          const IPC_TcpPeerVerdict& verdict)
{
    Disconnect();
    IPC_Lock lock(m_mutex);
    if (m_aborted)
        throw IPC_Socket::socket_closed("Socket closed while connecting.");
    m_closed = false;
    TransferSlot& slot = m_connect;
    const IPC_StartedOperation started(slot.operation);
    const IPC_PendingOperation::Ticket ticket = started.Ticket();
    const auto ended = [&slot, ticket] { return !slot.operation.Holds(ticket); };
    using Clock = std::chrono::steady_clock;

    // An address that never answers (its listener's queue full, its packets dropped) must not keep the others
    // from their chance within the one deadline: each address gets its own attempt, the next one starting when
    // those before have not connected within kNextAddressDelay, or at once when they failed, and they go on side
    // by side. Attempts are only added during a connect, so an index names one for its whole life; the
    // completions of their waits only clear their waiting flag, under the socket mutex.
    std::deque<std::unique_ptr<IPC_Network::TcpSocket>> attempts;
    const auto waiting = std::make_shared<std::deque<bool>>();
    auto self = shared_from_this();
    const auto arm = [&](size_t index) {
        (*waiting)[index] = true;
        attempts[index]->async_wait(Tcp::socket::wait_write, [self, ticket, waiting, index](const error_code&) {
            self->AttemptCompleted(ticket, waiting, index);
        });
    };
    // Nothing of a connect that did not succeed is left open; what the attempts' waits report then is stale.
    struct CloseAttempts
    {
        std::deque<std::unique_ptr<IPC_Network::TcpSocket>>& attempts;
        ~CloseAttempts() { attempts.clear(); }
    } closeAttempts{attempts};

    error_code failure;
    bool refused = false;
    Clock::time_point nextStart = Clock::now();
    const auto inFlight = [&attempts] {
        return std::any_of(attempts.begin(), attempts.end(), [](const auto& attempt) { return attempt != nullptr; });
    };
    // An attempt in flight whose wait has ended has something to look at.
    const auto reported = [&attempts, &waiting] {
        for (size_t index = 0; index < attempts.size(); ++index)
            if (attempts[index] && !(*waiting)[index])
                return true;
        return false;
    };
    for (;;)
    {
        if (ended())
            throw IPC_Socket::socket_closed("Socket closed while connecting.");
        if (deadline && Clock::now() >= *deadline)
        {
            failure = asio::error::timed_out;
            break;
        }
        if (endpoints.HasNext() && (!inFlight() || Clock::now() >= nextStart))
        {
            error_code error;
            attempts.push_back(StartAttempt(*endpoints.Next(), error));
            waiting->push_back(false);
            if (error)
                failure = error;
            // A name with more addresses than kNextAddressDelay leaves time for before the deadline has them
            // started sooner, so that the last gets as much of the time left as each before it.
            Clock::duration delay = kNextAddressDelay;
            if (deadline && endpoints.HasNext())
                delay = std::min(delay, (*deadline - Clock::now()) / static_cast<long>(endpoints.Remaining() + 1));
            nextStart = Clock::now() + delay;
            continue;
        }

        // The attempts whose waits have ended (or that have not waited yet): connected, failed, or not yet.
        for (size_t index = 0; index < attempts.size(); ++index)
        {
            if (!attempts[index] || (*waiting)[index])
                continue;
            IPC_Network::TcpSocket& stream = *attempts[index];
            if ((IPC_PollNow(stream.native_handle(), POLLOUT) & (POLLOUT | POLLERR | POLLHUP)) == 0)
            {
                arm(index);
                continue;
            }
            int error = 0;
            socklen_t size = sizeof(error);
            if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
            error_code ec;
            const Tcp::endpoint theirs = error == 0 ? stream.remote_endpoint(ec) : Tcp::endpoint();
            const Tcp::endpoint ours = error == 0 && !ec ? stream.local_endpoint(ec) : Tcp::endpoint();
            if (error == 0 && ec == asio::error::not_connected)
            {
                arm(index); // writable for a moment and not connected yet: looked at again when it says so
                continue;
            }
            if (error != 0 || ec)
            {
                failure = error != 0 ? error_code(error, boost::system::system_category()) : ec;
                attempts[index].reset();
                continue;
            }
            // Connected. Whether its peer may be talked to is asked without the socket mutex: the question
            // takes the kernel's time, and an Abort meanwhile must not wait for it.
            std::optional<std::string> refusal;
            if (verdict)
            {
                lock.unlock();
                try
                {
                    refusal = verdict(ours, theirs);
                }
                catch (const std::exception& e)
                {
                    refusal = e.what();
                }
                lock.lock();
                if (ended())
                    throw IPC_Socket::socket_closed("Socket closed while connecting.");
            }
            if (refusal)
            {
                refused = true;
                attempts[index].reset();
                continue;
            }
            m_tcpSocket = std::move(attempts[index]);
            PrepareStream();
            return true;
        }

        if (!inFlight())
        {
            if (!endpoints.HasNext())
                break;
            continue; // those in flight failed or were refused: the next starts now
        }
        Clock::time_point wake = Clock::time_point::max();
        if (endpoints.HasNext())
            wake = nextStart;
        if (deadline)
            wake = std::min(wake, *deadline);
        const auto done = [&] { return reported() || ended(); };
        if (wake == Clock::time_point::max())
            slot.condition.wait(lock, done);
        else
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
            slot.condition.wait_for(lock, boost::chrono::milliseconds(std::max<long long>(left, 0)), done);
        }
    }

    if (!failure && refused)
        return false;
    // As after any connect that did not succeed, the socket counts as connected until it is disconnected.
    m_tcpSocket = m_network->CreateNetworkSocket();
    ThrowErrorException("during connection to " + endpoints.GetHost() + ":" + std::to_string(endpoints.GetPort()),
                        failure ? failure : error_code(asio::error::host_not_found));
    return false;
}

void IPC_Socket::IPC_Socket_Impl::AttemptCompleted(IPC_PendingOperation::Ticket ticket,
                                                   const std::shared_ptr<std::deque<bool>>& waiting, size_t index)
{
    {
        IPC_Lock lock(m_mutex);
        if (!m_connect.operation.Holds(ticket))
            return;
        (*waiting)[index] = false;
    }
    m_connect.condition.notify_all();
}

void IPC_Socket::IPC_Socket_Impl::Connect(Local::endpoint& endpoint, const Deadline& deadline)
{
    Disconnect();
    IPC_Lock lock(m_mutex);
    if (m_aborted)
        throw IPC_Socket::socket_closed("Socket closed while connecting.");
    m_closed = false;
    m_domainSocket = m_network->CreateDomainNetworkSocket();
    error_code ec;
    if (!m_domainSocket->is_open())
        m_domainSocket->open(Local(), ec);
    if (!ec)
        m_domainSocket->non_blocking(true, ec);
    if (!ec)
        ec = ConnectStream(lock, *m_domainSocket, endpoint, deadline);
    if (ec)
        ThrowErrorException("while connecting to unix domain socket", ec);
    PrepareStream();
}

template <typename Stream, typename Endpoint>
error_code IPC_Socket::IPC_Socket_Impl::ConnectStream(IPC_Lock& lock, Stream& stream, const Endpoint& endpoint,
                                                      const Deadline& deadline)
{
    TransferSlot& slot = m_connect;
    const IPC_StartedOperation started(slot.operation);
    const IPC_PendingOperation::Ticket ticket = started.Ticket();
    slot.result.reset();

    // How long to wait at most from now: until the deadline, and no longer than cap.
    const auto waitFor = [&deadline](boost::chrono::milliseconds cap) {
        if (!deadline)
            return cap;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        return std::min(cap, boost::chrono::milliseconds(std::max<long long>(left.count(), 0)));
    };
    const auto expired = [&deadline] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
    const auto ended = [&slot, ticket] { return !slot.operation.Holds(ticket); };

    // A Unix-domain listener whose queue is full refuses at once (EAGAIN) and nothing is in progress: the
    // connect is tried again after a pause that grows.
    boost::chrono::milliseconds pause(2);
    for (;;)
    {
        if (::connect(stream.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
            return error_code();
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN)
        {
            if (expired())
                return asio::error::timed_out;
            slot.condition.wait_for(lock, waitFor(pause), ended);
            if (ended())
                throw IPC_Socket::socket_closed("Socket closed while connecting.");
            pause = std::min(pause * 2, boost::chrono::milliseconds(100));
            continue;
        }
        if (error != EINPROGRESS)
            return error_code(error, boost::system::system_category());
        break;
    }

    // In progress: the network thread reports when the stream becomes writable, which ends the connect; a
    // report that comes while it is still in progress only means "look again".
    auto self = shared_from_this();
    const auto done = [&slot, ticket] { return slot.result || !slot.operation.Holds(ticket); };
    for (;;)
    {
        slot.result.reset();
        stream.async_wait(Stream::wait_write, [self, ticket](const error_code&) { self->ConnectCompleted(ticket); });
        while (!done() && !expired())
        {
            if (deadline)
                slot.condition.wait_for(lock, waitFor(boost::chrono::milliseconds(60000)), done);
            else
                slot.condition.wait(lock, done);
        }
        if (ended())
            throw IPC_Socket::socket_closed("Socket closed while connecting.");
        if (!slot.result)
        {
            // The wait still pending is ended here; its completion finds no ticket.
            slot.operation.Forget();
            error_code ignored;
            stream.cancel(ignored);
            return asio::error::timed_out;
        }
        int error = 0;
        socklen_t size = sizeof(error);
        if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return LastError();
        if (error != 0)
            return error_code(error, boost::system::system_category());
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof(peer);
        if (::getpeername(stream.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0)
            return error_code();
        if (errno != ENOTCONN)
            return LastError();
    }
}

void IPC_Socket::IPC_Socket_Impl::ConnectCompleted(IPC_PendingOperation::Ticket ticket)
{
    {
        IPC_Lock lock(m_mutex);
        if (!m_connect.operation.Holds(ticket) || m_connect.result)
            return;
        m_connect.result.emplace(0, error_code());
    }
    m_connect.condition.notify_all();
}

void IPC_Socket::IPC_Socket_Impl::Abort()
{
    {
        IPC_Lock lock(m_mutex);
        m_aborted = true;
        // A TCP connect holds no stream of its own until an attempt has won, so Disconnect may not see it.
        m_connect.operation.Forget();
    }
    m_connect.condition.notify_all();
    Disconnect();
}

bool IPC_Socket::IPC_Socket_Impl::IsPeerGone()
{
    IPC_Lock lock(m_mutex);
    if (!ConnectedLocked())
        return true;
    // Looked at without reading. A peer that closed or shut down its side after sending something is not gone
    // until that has been read: a registrant may send its message and close at once.
    const int fd = NativeHandleLocked();
    const short events = IPC_PollNow(fd, POLLIN | POLLRDHUP);
    if ((events & (POLLERR | POLLNVAL)) != 0)
        return true;
    if ((events & (POLLRDHUP | POLLHUP)) == 0)
        return false;
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0;
}

bool IPC_Socket::IPC_Socket_Impl::HasFailed()
{
    IPC_Lock lock(m_mutex);
    return ConnectedLocked() && (IPC_PollNow(NativeHandleLocked(), POLLIN) & POLLERR) != 0;
}

void IPC_Socket::IPC_Socket_Impl::Disconnect()
{
    error_code closeError;
    {
        IPC_Lock lock(m_mutex);
        if (!ConnectedLocked() && !m_listener->IsListening(lock))
            return;
        m_closed = true;
        // Every operation in flight ends here: its completion finds its slot empty, and a caller blocked in a
        // transfer wakes to "closed". Closing the stream under the same lock means that the network thread
        // no longer fills or drains the caller's buffer once that caller is released.
        m_recv.operation.Forget();
        m_send.operation.Forget();
        m_connect.operation.Forget();
        m_reader.Forget(lock);
        error_code domainError;
        if (m_tcpSocket)
            m_tcpSocket->close(closeError);
        m_tcpSocket.reset();
        if (m_domainSocket)
            m_domainSocket->close(domainError);
        m_domainSocket.reset();
        const error_code listenerError = m_listener->Close(lock);
        if (!closeError)
            closeError = domainError ? domainError : listenerError;
        for (IPC_AsynchronousHandler* handler : m_handlers)
            handler->NotifyClosed();
    }
    m_recv.condition.notify_all();
    m_send.condition.notify_all();
    m_connect.condition.notify_all();
    ThrowIfError(closeError, "close");
}

Tcp::endpoint IPC_Socket::IPC_Socket_Impl::GetLocalEndpoint()
{
    Tcp::endpoint endpoint;
    error_code ec;
    {
        IPC_Lock lock(m_mutex);
        if (m_tcpSocket)
            endpoint = m_tcpSocket->local_endpoint(ec);
        else
            endpoint = m_listener->LocalTcpEndpoint(lock, ec);
    }
    if (ec)
        ThrowErrorException("while getting the local endpoint", ec);
    return endpoint;
}

Tcp::endpoint IPC_Socket::IPC_Socket_Impl::GetRemoteEndpoint()
{
    error_code ec;
    Tcp::endpoint endpoint;
    {
        IPC_Lock lock(m_mutex);
        if (!ConnectedLocked())
            throw IPC_Socket::socket_closed("while getting the remote endpoint");
        if (m_tcpSocket)
            endpoint = m_tcpSocket->remote_endpoint(ec);
        else
            ec = asio::error::bad_descriptor;
    }
    if (ec)
        ThrowErrorException("while getting the remote endpoint", ec);
    return endpoint;
}

Local::endpoint IPC_Socket::IPC_Socket_Impl::GetLocalDomainEndpoint()
{
    error_code ec;
    Local::endpoint endpoint;
    {
        IPC_Lock lock(m_mutex);
        if (m_domainSocket)
            endpoint = m_domainSocket->local_endpoint(ec);
        else
            endpoint = m_listener->LocalDomainEndpoint(lock, ec);
    }
    if (ec)
        ThrowErrorException("while getting the local endpoint", ec);
    return endpoint;
}

std::optional<uid_t> IPC_Socket::IPC_Socket_Impl::GetDomainPeerUid()
{
    IPC_Lock lock(m_mutex);
    if (!m_domainSocket)
        return std::nullopt;
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(m_domainSocket->native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

int IPC_Socket::IPC_Socket_Impl::NativeHandleLocked() const
{
    return m_tcpSocket ? m_tcpSocket->native_handle() : m_domainSocket->native_handle();
}

bool IPC_Socket::IPC_Socket_Impl::ReadableLocked() const
{
    // A level check: unread data, a close by the peer or an error all count, whatever the readiness waits
    // have or have not reported.
    return (IPC_PollNow(NativeHandleLocked(), POLLIN | POLLRDHUP) & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool IPC_Socket::IPC_Socket_Impl::HasActivity()
{
    IPC_Lock lock(m_mutex);
    if (ConnectedLocked())
        return ReadableLocked();
    return m_listener->HasQueued(lock);
}

template <typename Direct, typename StartAsync>
size_t IPC_Socket::IPC_Socket_Impl::Transfer(IPC_Lock& lock, TransferSlot& slot, const char* closedText, Direct direct,
                                             StartAsync startAsync, error_code& error)
{
    // However the transfer ends, its slot is free afterwards.
    const IPC_StartedOperation started(slot.operation);
    const IPC_PendingOperation::Ticket ticket = started.Ticket();
    slot.result.reset();

    // First the socket itself, for a short while: in a request and reply exchange the reply usually comes
    // within that, and handing the wait to the network thread costs two thread wake-ups. The socket's mutex
    // is let go between attempts, so a send on another thread or a disconnect is never held up for long.
    const auto pollUntil = boost::chrono::steady_clock::now() + kDirectPoll;
    for (;;)
    {
        if (const DirectResult result = direct(NativeHandleLocked()))
        {
            error = result->second;
            return result->first;
        }
        if (boost::chrono::steady_clock::now() >= pollUntil)
            break;
        lock.unlock();
        lock.lock();
        if (!slot.operation.Holds(ticket))
            throw IPC_Socket::socket_closed(closedText);
    }

    auto self = shared_from_this();
    startAsync([self, &slot, ticket](const error_code& ec, size_t count) { self->TransferCompleted(slot, ticket, ec, count); });
    slot.condition.wait(lock, [&slot, ticket] { return slot.result || !slot.operation.Holds(ticket); });
    // What completed before a disconnect is the caller's; the next call reports the disconnect.
    if (!slot.result)
        throw IPC_Socket::socket_closed(closedText);
    error = slot.result->second;
    return slot.result->first;
}

void IPC_Socket::IPC_Socket_Impl::TransferCompleted(TransferSlot& slot, IPC_PendingOperation::Ticket ticket,
                                                    const error_code& error, size_t count)
{
    {
        IPC_Lock lock(m_mutex);
        if (!slot.operation.Holds(ticket) || slot.result)
            return; // ended by a disconnect, which released the caller
        slot.result.emplace(count, error);
    }
    slot.condition.notify_all();
}

size_t IPC_Socket::IPC_Socket_Impl::Receive(char* buffer, size_t length, error_code& error)
{
    IPC_Lock lock(m_mutex);
    if (!ConnectedLocked())
        throw IPC_Socket::socket_closed("Socket not connected");
    if (length == 0)
    {
        error = error_code();
        return 0;
    }
    const auto direct = [buffer, length](int fd) -> DirectResult {
        const ssize_t n = ::recv(fd, buffer, length, MSG_DONTWAIT);
        if (n > 0)
            return std::make_pair(static_cast<size_t>(n), error_code());
        if (n == 0)
            return std::make_pair(size_t(0), error_code(asio::error::eof));
        if (WouldBlock(errno))
            return std::nullopt;
        return std::make_pair(size_t(0), LastError());
    };
    const auto startAsync = [this, buffer, length](auto completion) {
        if (m_tcpSocket)
            m_tcpSocket->async_receive(asio::buffer(buffer, length), std::move(completion));
        else
            m_domainSocket->async_receive(asio::buffer(buffer, length), std::move(completion));
    };
    return Transfer(lock, m_recv, "Socket closed while receiving.", direct, startAsync, error);
}

size_t IPC_Socket::IPC_Socket_Impl::Send(const char* buffer, size_t length, error_code& error)
{
    IPC_Lock lock(m_mutex);
    if (!ConnectedLocked())
        throw IPC_Socket::socket_closed("Socket not connected");
    if (length == 0)
    {
        error = error_code();
        return 0;
    }
    const auto direct = [buffer, length](int fd) -> DirectResult {
        const ssize_t n = ::send(fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return std::make_pair(static_cast<size_t>(n), error_code());
        if (WouldBlock(errno))
            return std::nullopt;
        return std::make_pair(size_t(0), LastError());
    };
    // A single operation, not a composed write: a disconnect closes the socket under the caller's feet, and
    // only a single operation is guaranteed to stop touching it then.
    const auto startAsync = [this, buffer, length](auto completion) {
        if (m_tcpSocket)
            m_tcpSocket->async_send(asio::buffer(buffer, length), std::move(completion));
        else
            m_domainSocket->async_send(asio::buffer(buffer, length), std::move(completion));
    };
    return Transfer(lock, m_send, "Socket closed while sending.", direct, startAsync, error);
}

void IPC_Socket::IPC_Socket_Impl::NotifyHandlersLocked()
{
    for (IPC_AsynchronousHandler* handler : m_handlers)
        handler->Notify();
}

void IPC_Socket::IPC_Socket_Impl::StartIncomingDataNotification(IPC_AsynchronousHandler* handler)
{
    IPC_Lock lock(m_mutex);
    bool active = false;
    if (ConnectedLocked())
    {
        m_handlers.push_back(handler);
        // Arming and disconnecting exclude each other: the stream cannot be closed under the new wait.
        if (m_tcpSocket)
            m_reader.Arm(lock, *m_tcpSocket, weak_from_this());
        else
            m_reader.Arm(lock, *m_domainSocket, weak_from_this());
        // Looked at after the wait is in place: activity that came before it is seen here, activity after it
        // completes the wait.
        active = ReadableLocked();
    }
    else if (m_listener->IsListening(lock))
    {
        m_handlers.push_back(handler);
        m_listener->StartAccepts(lock, weak_from_this());
        active = m_listener->HasQueued(lock);
    }
    else if (m_closed)
        handler->NotifyClosed();
    // A socket that never connected nor listened is left out: nothing will happen on it.
    if (active)
        handler->Notify();
}

void IPC_Socket::IPC_Socket_Impl::StopIncomingDataNotification(IPC_AsynchronousHandler* handler)
{
    IPC_Lock lock(m_mutex);
    m_handlers.erase(std::remove(m_handlers.begin(), m_handlers.end(), handler), m_handlers.end());
    // A readiness wait that nobody waits for any more is cancelled, unless a transfer shares the stream:
    // cancelling touches every operation on it.
    if (!m_handlers.empty() || !m_reader.IsPending(lock) || m_recv.operation.IsPending() ||
        m_send.operation.IsPending() || !ConnectedLocked())
        return;
    error_code ignored;
    if (m_tcpSocket)
        m_tcpSocket->cancel(ignored);
    else
        m_domainSocket->cancel(ignored);
    m_reader.Forget(lock);
}

void IPC_Socket::IPC_Socket_Impl::ReadinessCompleted(IPC_PendingOperation::Ticket ticket)
{
    IPC_Lock lock(m_mutex);
    // Readiness includes a close by the peer, and an error; the waiters look at the socket themselves.
    if (m_reader.Completed(lock, ticket))
        NotifyHandlersLocked();
}

void IPC_Socket::IPC_Socket_Impl::AcceptCompleted(IPC_PendingOperation::Ticket ticket, bool domain,
                                                  const error_code& error,
                                                  const std::shared_ptr<IPC_Network::TcpSocket>& tcp,
                                                  const std::shared_ptr<IPC_Network::DomainSocket>& local)
{
    std::vector<IPC_LogLine> reports;
    {
        IPC_Lock lock(m_mutex);
        if (m_listener->AcceptCompleted(lock, ticket, domain, error, tcp, local, weak_from_this(), reports))
            NotifyHandlersLocked();
    }
    for (const IPC_LogLine& line : reports)
        IPC_Log(line.severity, line.text);
}

void IPC_Socket::IPC_Socket_Impl::AcceptRetryDue(IPC_PendingOperation::Ticket ticket)
{
    std::vector<IPC_LogLine> reports;
    {
        IPC_Lock lock(m_mutex);
        m_listener->RetryDue(lock, ticket, weak_from_this(), reports);
    }
    for (const IPC_LogLine& line : reports)
        IPC_Log(line.severity, line.text);
}

void IPC_Socket::IPC_Socket_Impl::ListenTo(const std::string& host, uint16_t port, bool allowNonLoopback,
                                           bool ipv4Fallback, bool reuse)
{
    IPC_Lock lock(m_mutex);
    m_closed = false;
    m_listener->ListenTo(lock, host, port, allowNonLoopback, ipv4Fallback, reuse, weak_from_this());
}

void IPC_Socket::IPC_Socket_Impl::ListenTo(const std::string& path)
{
    IPC_Lock lock(m_mutex);
    m_closed = false;
    m_listener->ListenTo(lock, path, *this, weak_from_this());
}

std::unique_ptr<IPC_Socket> IPC_Socket::IPC_Socket_Impl::Accept(bool wait)
{
    for (;;)
    {
        std::vector<IPC_LogLine> reports;
        std::unique_ptr<IPC_Socket> socket;
        bool listening = false;
        {
            IPC_Lock lock(m_mutex);
            socket = m_listener->TakeQueued(lock, weak_from_this(), reports);
            listening = m_listener->IsListening(lock);
        }
        for (const IPC_LogLine& line : reports)
            IPC_Log(line.severity, line.text);
        if (socket || (!wait && listening))
            return socket;
        if (!listening)
            throw std::runtime_error("socket not listening (socket::accept)");
        // Ends with a queued connection, or with a disconnect, which the next round reports.
        IPC_AsynchronousHandler::WaitForActivity({shared_from_this()}, 0);
    }
}

void IPC_Socket::IPC_Socket_Impl::ThrowErrorException(const std::string& context, const error_code& error) const
{
    if (!error)
        return;
    if (error == asio::error::eof)
        throw IPC_Socket::socket_closed("The connection was closed by the peer " + context);
    throw std::runtime_error("An error has occurred " + context + ": " + error.message());
}

void IPC_Socket::IPC_Socket_Impl::EndpointToIPAndPort(const Tcp::endpoint& endpoint, std::string& ip,
                                                      uint16_t& port) const
{
    ip = endpoint.address().to_string();
    if (ip == "::")
        ip = "::1";
    port = endpoint.port();
}

// =========================================================================================================
// IPC_Socket

IPC_Socket::IPC_Socket() : m_impl(std::make_shared<IPC_Socket_Impl>()) {}

IPC_Socket::IPC_Socket(std::shared_ptr<IPC_Socket_Impl> impl) : m_impl(std::move(impl)) {}

IPC_Socket::~IPC_Socket()
{
    try
    {
        if (IsConnected() || IsListening())
            Disconnect();
    }
    catch (const std::exception&)
    {
    }
}

void IPC_Socket::Connect(const char* host, uint16_t port)
{
    Connect(host, port, std::chrono::milliseconds(0));
}

void IPC_Socket::Connect(const std::string& directory, const std::string& name)
{
    Connect(directory, name, std::chrono::milliseconds(0));
}

namespace
{
IPC_Socket::IPC_Socket_Impl::Deadline DeadlineAfter(std::chrono::milliseconds limit)
{
    if (limit.count() <= 0)
        return std::nullopt;
    return std::chrono::steady_clock::now() + limit;
}
} // namespace

void IPC_Socket::Connect(const char* host, uint16_t port, std::chrono::milliseconds limit)
{
    if (IsConnected())
        throw std::runtime_error("socket already connected (socket::connect)");
    const auto deadline = DeadlineAfter(limit);
    auto endpoints = Resolve(host ? host : "", port, deadline);
    Connect(*endpoints, deadline);
}

bool IPC_Socket::Connect(IPC_ConnectionEndpoints& endpoints,
                         const std::optional<std::chrono::steady_clock::time_point>& deadline,
                         const IPC_TcpPeerVerdict& verdict)
{
    if (IsConnected())
        throw std::runtime_error("socket already connected (socket::connect)");
    return m_impl->Connect(endpoints, deadline, verdict);
}

void IPC_Socket::Connect(const std::string& directory, const std::string& name, std::chrono::milliseconds limit)
{
    if (IsConnected())
        throw std::runtime_error("socket already connected (socket::connect)");
    const auto deadline = DeadlineAfter(limit);
    SetLocalDomainName(directory, name);
    Local::endpoint endpoint(m_domainDescriptor->GetFullName());
    m_impl->Connect(endpoint, deadline);
    // In a directory that others may write to, the socket file may have been replaced by another user's.
    const std::optional<uid_t> uid = GetDomainPeerUid();
    if (!uid && !IsConnected())
        throw socket_closed("Socket closed while connecting."); // an Abort came first
    if (!uid || *uid != ::geteuid())
    {
        Disconnect();
        throw std::runtime_error("IPC_Socket::Connect: refused a peer that does not run under this user, peer=" +
                                 (uid ? "uid " + std::to_string(*uid) : std::string("unknown user")) +
                                 ", socket=" + m_domainDescriptor->GetFullName());
    }
}

std::unique_ptr<IPC_ConnectionEndpoints> IPC_Socket::Resolve(const std::string& host, uint16_t port,
                                                             const std::optional<std::chrono::steady_clock::time_point>& deadline)
{
    return m_impl->Resolve(host, port, deadline);
}

void IPC_Socket::Abort()
{
    m_impl->Abort();
}

bool IPC_Socket::IsPeerGone()
{
    return m_impl->IsPeerGone();
}

bool IPC_Socket::HasFailed()
{
    return m_impl->HasFailed();
}

void IPC_Socket::Listen(uint16_t port, const std::string& host, bool allowNonLoopback, bool ipv4Fallback,
                        bool reuseAddress)
{
    if (IsConnected())
        throw std::runtime_error("socket already connected (socket::listen)");
    m_impl->ListenTo(host, port, allowNonLoopback, ipv4Fallback, reuseAddress);
}

void IPC_Socket::Listen(const std::string& directory, const std::string& name, bool)
{
    if (IsConnected())
        throw std::runtime_error("socket already connected (socket::listen)");
    SetLocalDomainName(directory, name);
    m_impl->ListenTo(m_domainDescriptor->GetFullName());
}

std::unique_ptr<IPC_Socket> IPC_Socket::Accept()
{
    return m_impl->Accept(true);
}

std::unique_ptr<IPC_Socket> IPC_Socket::TryAccept()
{
    return m_impl->Accept(false);
}

void IPC_Socket::Disconnect()
{
    m_impl->Disconnect();
}

bool IPC_Socket::IsConnected() const
{
    return m_impl->IsConnected();
}

bool IPC_Socket::IsListening() const
{
    return m_impl->IsListening();
}

size_t IPC_Socket::Recv(char* buffer, size_t length)
{
    if (!IsConnected())
        throw socket_closed("Socket not connected");
    if (!buffer)
        throw buffer_is_null("Receive");
    error_code error;
    size_t count = m_impl->Receive(buffer, length, error);
    for (int retry = 0; retry < 100 && error == boost::system::errc::resource_unavailable_try_again; ++retry)
        count = m_impl->Receive(buffer, length, error);
    if (count > length)
        throw std::runtime_error("IPC_Socket::Recv(len=" + std::to_string(length) + ", n=" + std::to_string(count) +
                                 "): Length out of range");
    m_impl->ThrowErrorException("in IPC_Socket::Recv(len=" + std::to_string(length) + ")", error);
    return count;
}

size_t IPC_Socket::Send(const char* buffer, size_t length)
{
    if (!IsConnected())
        throw socket_closed("Socket not connected");
    if (!buffer)
        throw buffer_is_null("Send");
    error_code error;
    size_t count = m_impl->Send(buffer, length, error);
    for (int retry = 0; retry < 100 && error == boost::system::errc::resource_unavailable_try_again; ++retry)
        count = m_impl->Send(buffer, length, error);
    if (count > length)
        throw std::runtime_error("IPC_Socket::Send(len=" + std::to_string(length) + ", n=" + std::to_string(count) +
                                 "): Length out of range");
    m_impl->ThrowErrorException("in IPC_Socket::Send(len=" + std::to_string(length) + ")", error);
    return count;
}

size_t IPC_Socket::Skip(size_t length)
{
    if (!IsConnected())
        throw socket_closed("Socket not connected");
    if (length == 0)
        return 0;
    std::vector<char> scratch(std::min(length, kSkipChunk), 0);
    return Recv(scratch.data(), scratch.size());
}

void IPC_Socket::GetMyEndpoint(std::string& ip, uint16_t& port)
{
    if (!IsConnected() && !IsListening())
        throw socket_closed(" Socket not connected nor listening");
    m_impl->EndpointToIPAndPort(m_impl->GetLocalEndpoint(), ip, port);
}

void IPC_Socket::GetPeerEndpoint(std::string& ip, uint16_t& port)
{
    m_impl->EndpointToIPAndPort(m_impl->GetRemoteEndpoint(), ip, port);
}

void IPC_Socket::GetMyDomainEndpoint(std::string& path)
{
    if (!IsConnected() && !IsListening())
        throw socket_closed(" Socket not connected nor listening");
    path = m_impl->GetLocalDomainEndpoint().path();
}

std::optional<uid_t> IPC_Socket::GetDomainPeerUid()
{
    return m_impl->GetDomainPeerUid();
}

void IPC_Socket::SetLocalDomainName(const std::string& directory, const std::string& name)
{
    std::string domainName = name;
    if (domainName == "auto")
    {
        // A version-4 UUID from the system's random source, as 32 lower-case hex digits.
        domainName = boost::uuids::to_string(boost::uuids::random_generator()());
        boost::algorithm::erase_all(domainName, "-");
    }
    m_domainDescriptor = std::make_shared<IPC_DomainSocketConnectionDescriptor>(directory, domainName);
}

std::shared_ptr<IPC_DomainSocketConnectionDescriptor> IPC_Socket::GetDescriptor() const
{
    return m_domainDescriptor;
}

std::shared_ptr<IPC_ConnectionDescriptor> IPC_Socket::GetListenDescriptor(bool isDomain)
{
    if (isDomain)
        return m_domainDescriptor;
    std::string ip;
    uint16_t port = 0;
    GetMyEndpoint(ip, port);
    return std::make_shared<IPC_SocketConnectionDescriptor>(ip, port);
}

bool IPC_Socket::HasActivity()
{
    return m_impl->HasActivity();
}

bool IPC_Socket::WaitForActivity(const std::set<IPC_Socket*>& sockets, int32_t milliseconds)
{
    IPC_AsynchronousHandler::Sockets impls;
    impls.reserve(sockets.size());
    for (IPC_Socket* socket : sockets)
        impls.push_back(socket->m_impl);
    return IPC_AsynchronousHandler::WaitForActivity(impls, milliseconds);
}

void IPC_Socket::ShutdownNetwork()
{
    IPC_Network::ShutdownNetwork();
}
