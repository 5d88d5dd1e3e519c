#include "IPC_SocketImpl.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace asio = boost::asio;
using boost::system::error_code;
using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

namespace
{
// Pauses before a failed accept is tried again. Most failures are for want of a resource (descriptors,
// memory) that the next attempt would want too; retrying at once would only spin.
constexpr std::chrono::milliseconds kFirstRetry(50);
constexpr std::chrono::milliseconds kLongestRetry(1000);
// How soon a full queue is looked at again when nobody takes from it: what its flood has reset since goes.
constexpr std::chrono::milliseconds kRecheckFull(10);

// The kernel's queue of connections not yet accepted: as long as the system allows (net.core.somaxconn), which
// it takes in place of a larger number. A full queue costs connections that only their peers believe made (the
// final acknowledgement of a SYN cookie is dropped), and any local user can fill a short one.
constexpr int kBacklog = std::numeric_limits<int>::max();

// How many queued connections one completion takes from the kernel at most before the network thread serves its
// other work; the next completion follows at once.
constexpr int kDrainBurst = 256;

// Connections queued by all listeners of the process (IPC_AsynchronousListener::QueueBudget).
std::atomic<size_t> g_queuedConnections{0};

size_t CurrentQueueBudget()
{
    rlimit limit{};
    return IPC_AsynchronousListener::QueueBudget(::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024);
}

void ThrowIfError(const error_code& ec, const char* operation)
{
    if (ec)
        throw boost::system::system_error(ec, operation);
}

// Refuses a directory where another user could rename, remove or replace the socket file once it is bound, or
// any directory or link on the way there from the root, links resolved: whoever may change one of those may put
// a directory of their own in its place, with a socket file of their own under the same name. Each must belong
// to root or this user, and a directory, unless sticky, be writable by nobody else. (A link's own mode means
// nothing: once made, it can only be replaced, by its owner or whoever may change its directory.) A path that
// cannot be looked at is left to the bind to report.
void RequirePrivateDirectory(const std::string& socketPath)
{
    const size_t slash = socketPath.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : socketPath.substr(0, slash);
    std::string start = directory;
    if (start[0] != '/')
    {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof(cwd)))
            return;
        start = std::string(cwd) + "/" + start;
    }

    // The components still to walk, the next first; a link puts its target's in front of the rest.
    std::deque<std::string> pending;
    const auto push = [&pending](const std::string& path) {
        std::vector<std::string> parts;
        for (size_t at = 0; at <= path.size();)
        {
            const size_t end = std::min(path.find('/', at), path.size());
            if (end > at)
                parts.push_back(path.substr(at, end - at));
            at = end + 1;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    const auto check = [&](const std::string& path, const struct stat& info, bool last) {
        const std::string owner = std::to_string(info.st_uid);
        if (info.st_uid != ::geteuid() && info.st_uid != 0)
            throw std::runtime_error(
                "cannot listen in " + directory + ": " +
                (last ? "it belongs to another user (uid " + owner + "), who could replace the socket file"
                      : std::string(S_ISLNK(info.st_mode) ? "the link " : "") + path +
                            " on the way belongs to another user (uid " + owner +
                            "), who could put a directory of their own in its place"));
        if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
            throw std::runtime_error(
                "cannot listen in " + directory + ": " +
                (last ? std::string("other users may write to it and it has no sticky bit, so they could replace "
                                    "the socket file")
                      : path + " on the way may be written to by other users and has no sticky bit, so they "
                               "could put a directory of their own in the way"));
    };

    push(start);
    std::string walked = "/";
    struct stat info{};
    if (::lstat("/", &info) != 0)
        return;
    check("/", info, pending.empty());
    for (int links = 0; !pending.empty();)
    {
        const std::string part = pending.front();
        pending.pop_front();
        if (part == "." || part == "..")
        {
            if (part == "..") // its directories were checked on the way down
                walked = walked.rfind('/') == 0 ? "/" : walked.substr(0, walked.rfind('/'));
            continue;
        }
        const std::string next = walked == "/" ? "/" + part : walked + "/" + part;
        if (::lstat(next.c_str(), &info) != 0)
            return;
        const bool link = S_ISLNK(info.st_mode);
        check(next, info, !link && pending.empty());
        if (!link)
        {
            walked = next;
            continue;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length < 0 || ++links > 40)
            return; // the bind reports a loop
        target.resize(size_t(length));
        if (!target.empty() && target[0] == '/')
            walked = "/";
        push(target);
    }
}

template <typename Acceptor, typename Stream>
void StartAccept(Acceptor& acceptor, std::unique_ptr<Stream> made, IPC_PendingOperation& slot,
                 const IPC_AsynchronousListener::Owner& owner)
{
    const IPC_PendingOperation::Ticket ticket = slot.Start();
    // The completion owns the socket being accepted into, so it outlives the accept whatever happens here.
    std::shared_ptr<Stream> socket(std::move(made));
    acceptor.async_accept(*socket, [owner, ticket, socket](const error_code& error) {
        auto impl = owner.lock();
        if (!impl)
            return;
        if constexpr (std::is_same_v<Stream, IPC_Network::DomainSocket>)
            impl->AcceptCompleted(ticket, true, error, nullptr, socket);
        else
            impl->AcceptCompleted(ticket, false, error, socket, nullptr);
    });
}
} // namespace

IPC_AsynchronousListener::IPC_AsynchronousListener(IPC_Network& network)
    : m_network(network), m_retryDelay(kFirstRetry),
      m_failures("IPC_AsynchronousListener: accept still failing", "IPC_AsynchronousListener: accepting again"),
      m_resets("IPC_AsynchronousListener: still closing connections that their peers reset before they were taken",
               "")
{
}

bool IPC_AsynchronousListener::IsListening(const IPC_Lock&) const
{
    return m_acceptor || m_domainAcceptor;
}

bool IPC_AsynchronousListener::HasQueued(const IPC_Lock&) const
{
    return !m_queue.empty();
}

void IPC_AsynchronousListener::ListenTo(const IPC_Lock& lock, const std::string& host, uint16_t port,
                                        bool allowNonLoopback, bool ipv4Fallback, bool reuse, const Owner& owner)
{
    if (m_acceptor)
    {
        error_code ignored;
        m_acceptor->close(ignored);
    }
    m_tcpAccept.Forget();
    m_acceptor = m_network.CreateAcceptor();

    std::optional<asio::ip::address> address;
    if (host == "localhost")
        address = asio::ip::address_v6::loopback();
    else if (!host.empty())
    {
        error_code ec;
        const asio::ip::address parsed = asio::ip::make_address(host, ec);
        if (ec)
            throw std::runtime_error("cannot bind listener to invalid hostname: " + host + ", " + ec.message());
        const bool loopback = parsed.is_v4() ? parsed.to_v4().to_bytes()[0] == 127
                                             : parsed.to_v6() == asio::ip::address_v6::loopback();
        if (!loopback && !allowNonLoopback)
            throw std::runtime_error("cannot bind to remote IP:" + host + ", ");
        address = parsed;
    }

    if (address && address->is_v4())
        TryListenTo(&*address, port, reuse, false);
    else
    {
        try
        {
            TryListenTo(address ? &*address : nullptr, port, reuse, true);
        }
        catch (const std::exception&)
        {
            const bool anyOrLoopback = !address || address->is_loopback();
            if (!anyOrLoopback || !ipv4Fallback)
                throw;
            error_code ignored;
            if (m_acceptor->is_open())
                m_acceptor->close(ignored);
            if (address)
            {
                const asio::ip::address v4 = asio::ip::address_v4::loopback();
                TryListenTo(&v4, port, reuse, false);
            }
            else
                TryListenTo(nullptr, port, reuse, false);
        }
    }
    m_budget = CurrentQueueBudget();
    StartAccepts(lock, owner);
}

void IPC_AsynchronousListener::TryListenTo(const asio::ip::address* address, uint16_t port, bool reuse, bool ipv6)
{
    const Tcp protocol = ipv6 ? Tcp::v6() : Tcp::v4();
    m_acceptor->open(protocol);
    const Tcp::endpoint endpoint = address ? Tcp::endpoint(*address, port) : Tcp::endpoint(protocol, port);
    m_acceptor->set_option(asio::socket_base::reuse_address(reuse));
    m_acceptor->bind(endpoint);
    m_tcpProtocol = protocol;
    m_acceptor->listen(kBacklog, m_listenError);
    ThrowIfError(m_listenError, "listen");
    // Completions take what else is queued without waiting (Drain).
    m_acceptor->non_blocking(true);
}

void IPC_AsynchronousListener::ListenTo(const IPC_Lock& lock, const std::string& path,
                                        const IPC_Socket::IPC_Socket_Impl& errors, const Owner& owner)
{
    CloseDomainAcceptor();
    RequirePrivateDirectory(path);

    // A socket file left by an earlier listener is replaced; anything else at the path is not ours to delete.
    struct stat existing{};
    if (::lstat(path.c_str(), &existing) == 0)
    {
        if (!S_ISSOCK(existing.st_mode))
            errors.ThrowErrorException("while binding to unix domain socket",
                                       error_code(EEXIST, boost::system::system_category()));
        ::unlink(path.c_str());
    }

    m_domainAcceptor = m_network.CreateDomainAcceptor();
    const Local::endpoint endpoint(path);
    m_domainAcceptor->open(Local());
    m_domainAcceptor->set_option(asio::socket_base::reuse_address(true));
    error_code ec;
    m_domainAcceptor->bind(endpoint, ec);
    if (ec)
        errors.ThrowErrorException("while binding to unix domain socket", ec);

    struct stat bound{};
    if (::lstat(path.c_str(), &bound) == 0 && S_ISSOCK(bound.st_mode))
    {
        m_socketPath = path;
        m_socketDevice = bound.st_dev;
        m_socketInode = bound.st_ino;
    }
    // Nobody can connect before listen, so the file is owner-only before it accepts anyone.
    // Not through a link: in a shared directory the name may have been taken over since.
    if (::fchmodat(AT_FDCWD, path.c_str(), S_IRUSR | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
        errors.ThrowErrorException("while restricting unix domain socket to its owner",
                                   error_code(errno, boost::system::system_category()));

    m_domainAcceptor->listen(kBacklog, m_listenError);
    if (m_listenError)
        errors.ThrowErrorException("while listening to unix domain socket", m_listenError);
    m_domainAcceptor->non_blocking(true);
    m_budget = CurrentQueueBudget();
    StartAccepts(lock, owner);
}

void IPC_AsynchronousListener::StartAccepts(const IPC_Lock&, const Owner& owner)
{
    // Also after a completion that stopped at kDrainBurst: an accept with connections queued in the kernel
    // completes at once.
    if (m_retry.IsPending())
        return;
    if (!HasRoom())
    {
        StartRecheck(owner);
        return;
    }
    if (m_acceptor && !m_tcpAccept.IsPending())
        StartAccept(*m_acceptor, m_network.CreateNetworkSocket(), m_tcpAccept, owner);
    if (m_domainAcceptor && !m_domainAccept.IsPending())
        StartAccept(*m_domainAcceptor, m_network.CreateDomainNetworkSocket(), m_domainAccept, owner);
}

std::unique_ptr<IPC_Socket> IPC_AsynchronousListener::TakeQueued(const IPC_Lock& lock, const Owner& owner,
                                                                 std::vector<IPC_LogLine>& reports)
{
    while (!m_queue.empty())
    {
        // Connections that failed while they waited go here, as long as another waits behind them: the oldest
        // one is handed out whatever it is, so that what HasQueued said holds.
        const Accepted accepted = m_queue.front();
        if (m_queue.size() > 1 && !accepted.domain && HasFailed(accepted.fd))
        {
            PopFront();
            CloseFailed(accepted.fd);
            continue;
        }
        PopFront();
        if (auto line = m_resets.Success())
            m_unreported.push_back(*line);
        StartAccepts(lock, owner); // the queue has room again
        HandOver(reports);
        try
        {
            // Made whole before anyone can see it; making it takes no lock of its own.
            std::shared_ptr<IPC_Socket::IPC_Socket_Impl> impl;
            if (accepted.domain)
            {
                auto stream = m_network.CreateDomainNetworkSocket();
                stream->assign(Local(), accepted.fd);
                impl = std::make_shared<IPC_Socket::IPC_Socket_Impl>(std::move(stream));
            }
            else
            {
                auto stream = m_network.CreateNetworkSocket();
                stream->assign(m_tcpProtocol, accepted.fd);
                impl = std::make_shared<IPC_Socket::IPC_Socket_Impl>(std::move(stream));
            }
            return std::unique_ptr<IPC_Socket>(new IPC_Socket(std::move(impl)));
        }
        catch (const std::exception& e)
        {
            // Such as no room to watch one more descriptor: that connection is lost, and the next one is tried.
            ::close(accepted.fd);
            if (auto line = m_failures.Failure(std::string("IPC_AsynchronousListener: cannot take a connection: ") +
                                               e.what()))
                reports.push_back(*line);
        }
    }
    HandOver(reports);
    return nullptr;
}

bool IPC_AsynchronousListener::AcceptCompleted(const IPC_Lock& lock, IPC_PendingOperation::Ticket ticket,
                                               bool domain, const error_code& error,
                                               const std::shared_ptr<IPC_Network::TcpSocket>& tcp,
                                               const std::shared_ptr<IPC_Network::DomainSocket>& local,
                                               const Owner& owner, std::vector<IPC_LogLine>& reports)
{
    // A stale accept's connection, if it got one, closes when its completion drops the socket.
    if (!(domain ? m_domainAccept : m_tcpAccept).Redeem(ticket) || error == asio::error::operation_aborted)
    {
        HandOver(reports);
        return false;
    }
    const uint64_t before = m_kept;
    std::string failure;
    if (!error)
    {
        // Its descriptor alone waits in the queue, as the others drained with it do.
        error_code released;
        const int fd = domain ? local->release(released) : tcp->release(released);
        if (!released)
            Keep(fd, domain);
        else
            failure = "cannot take a connection: " + released.message();
        if (failure.empty())
            failure = Drain(domain);
    }
    else
        failure = "accept failed: " + error.message();

    HandOver(reports);
    if (!failure.empty())
    {
        if (auto line = m_failures.Failure("IPC_AsynchronousListener: " + failure + "; retrying after a pause"))
            reports.push_back(*line);
        StartRetry(owner);
        return m_kept > before;
    }
    if (auto line = m_failures.Success())
        reports.push_back(*line);
    m_retryDelay = kFirstRetry;
    StartAccepts(lock, owner);
    HandOver(reports);
    return m_kept > before;
}

size_t IPC_AsynchronousListener::QueueBudget(unsigned long long descriptorLimit)
{
    // A quarter of the descriptors leaves the rest to the work the connections are for; past a few thousand
    // more would not help, as the kernel's backlog is no longer than that either.
    constexpr size_t kMostQueued = 4096;
    if (descriptorLimit == RLIM_INFINITY)
        return kMostQueued;
    return std::clamp<size_t>(static_cast<size_t>(std::min<unsigned long long>(descriptorLimit / 4, kMostQueued)),
                              kMaxQueued, kMostQueued);
}

bool IPC_AsynchronousListener::HasRoom()
{
    const auto room = [this] {
        return m_queue.size() < kMaxQueued || g_queuedConnections.load(std::memory_order_relaxed) < m_budget;
    };
    // Swept when it has grown to twice what the last sweep left (and at least kMaxQueued), so that a flood of
    // connections reset meanwhile holds few descriptors and each connection costs a constant share of a sweep.
    if (m_queue.size() >= m_sweepAt)
    {
        Sweep();
        return room();
    }
    if (room())
        return true;
    Sweep();
    return room();
}

void IPC_AsynchronousListener::Sweep()
{
    m_sweepAt = std::max(kMaxQueued, 2 * m_queue.size());
    if (m_queue.size() < 2)
        return;
    std::vector<pollfd> looks;
    looks.reserve(m_queue.size() - 1);
    for (size_t index = 0; index + 1 < m_queue.size(); ++index)
        looks.push_back(pollfd{m_queue[index].domain ? -1 : m_queue[index].fd, POLLIN, 0});
    int ready;
    do
        ready = ::poll(looks.data(), looks.size(), 0);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return;
    std::deque<Accepted> kept;
    for (size_t index = 0; index < m_queue.size(); ++index)
    {
        if (index < looks.size() && (looks[index].revents & POLLERR) != 0)
        {
            g_queuedConnections.fetch_sub(1, std::memory_order_relaxed);
            CloseFailed(m_queue[index].fd);
        }
        else
            kept.push_back(m_queue[index]);
    }
    m_queue.swap(kept);
    m_sweepAt = std::max(kMaxQueued, 2 * m_queue.size());
}

void IPC_AsynchronousListener::PopFront()
{
    m_queue.pop_front();
    g_queuedConnections.fetch_sub(1, std::memory_order_relaxed);
}

bool IPC_AsynchronousListener::HasFailed(int fd)
{
    return (IPC_PollNow(fd, POLLIN) & POLLERR) != 0;
}

void IPC_AsynchronousListener::CloseFailed(int fd)
{
    ::close(fd);
    if (auto line =
            m_resets.Failure("IPC_AsynchronousListener: closed a connection that its peer had reset before it was taken"))
        m_unreported.push_back(*line);
}

void IPC_AsynchronousListener::HandOver(std::vector<IPC_LogLine>& reports)
{
    reports.insert(reports.end(), m_unreported.begin(), m_unreported.end());
    m_unreported.clear();
}

void IPC_AsynchronousListener::Keep(int fd, bool domain)
{
    // Whether its peer has reset it already is not asked of each connection: under a flood that costs a system
    // call for every connection taken, on the thread that must take them as fast as they come. Sweep asks it of
    // the whole queue at once, and TakeQueued of the oldest.
    m_queue.push_back(Accepted{fd, domain});
    g_queuedConnections.fetch_add(1, std::memory_order_relaxed);
    ++m_kept;
}

std::string IPC_AsynchronousListener::Drain(bool domain)
{
    // Everything the kernel has queued is taken at once, not one connection per completion, and at the least
    // cost (a descriptor, nothing registered with the network thread): a backlog that another user's flood
    // fills costs the connections that come meanwhile (see kBacklog). Only the queue of connections waiting
    // for Accept bounds it, so that they hold few descriptors.
    const int listening = domain ? m_domainAcceptor->native_handle() : m_acceptor->native_handle();
    for (int taken = 0; taken < kDrainBurst && HasRoom(); ++taken)
    {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
        {
            Keep(fd, domain);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {};
        if (errno != ECONNABORTED && errno != EINTR)
            return std::string("accept failed: ") + std::strerror(errno);
    }
    return {};
}

void IPC_AsynchronousListener::StartTimer(std::unique_ptr<asio::steady_timer>& timer, IPC_PendingOperation& slot,
                                          std::chrono::milliseconds delay, const Owner& owner)
{
    IPC_Network::TcpAcceptor* tcp = m_acceptor.get();
    IPC_Network::DomainAcceptor* domain = m_domainAcceptor.get();
    if (!tcp && !domain)
        return;
    if (!timer)
        timer = std::make_unique<asio::steady_timer>(tcp ? tcp->get_executor() : domain->get_executor());
    const IPC_PendingOperation::Ticket ticket = slot.Start();
    timer->expires_after(delay);
    timer->async_wait([owner, ticket](const error_code&) {
        if (auto impl = owner.lock())
            impl->AcceptRetryDue(ticket);
    });
}

void IPC_AsynchronousListener::StartRetry(const Owner& owner)
{
    StartTimer(m_retryTimer, m_retry, m_retryDelay, owner);
    m_retryDelay = std::min(m_retryDelay * 2, kLongestRetry);
}

void IPC_AsynchronousListener::StartRecheck(const Owner& owner)
{
    if (!m_recheck.IsPending())
        StartTimer(m_recheckTimer, m_recheck, kRecheckFull, owner);
}

void IPC_AsynchronousListener::RetryDue(const IPC_Lock& lock, IPC_PendingOperation::Ticket ticket,
                                        const Owner& owner, std::vector<IPC_LogLine>& reports)
{
    if (m_retry.Redeem(ticket) || m_recheck.Redeem(ticket))
        StartAccepts(lock, owner);
    HandOver(reports);
}

error_code IPC_AsynchronousListener::Close(const IPC_Lock&)
{
    m_tcpAccept.Forget();
    m_domainAccept.Forget();
    m_retry.Forget();
    if (m_retryTimer)
        m_retryTimer->cancel();
    m_recheck.Forget();
    if (m_recheckTimer)
        m_recheckTimer->cancel();
    m_retryDelay = kFirstRetry;
    error_code first;
    if (m_acceptor)
    {
        m_acceptor->close(first);
        m_acceptor.reset();
    }
    const error_code domainError = CloseDomainAcceptor();
    if (!first)
        first = domainError;
    for (const Accepted& accepted : m_queue)
        ::close(accepted.fd);
    g_queuedConnections.fetch_sub(m_queue.size(), std::memory_order_relaxed);
    m_queue.clear();
    return first;
}

error_code IPC_AsynchronousListener::CloseDomainAcceptor()
{
    error_code ec;
    m_domainAccept.Forget();
    if (!m_domainAcceptor)
        return ec;
    m_domainAcceptor->close(ec);
    m_domainAcceptor.reset();
    // Remove the file only while it is still the socket this listener bound.
    struct stat current{};
    if (!m_socketPath.empty() && ::lstat(m_socketPath.c_str(), &current) == 0 && S_ISSOCK(current.st_mode) &&
        current.st_dev == m_socketDevice && current.st_ino == m_socketInode)
        ::unlink(m_socketPath.c_str());
    m_socketPath.clear();
    return ec;
}

Tcp::endpoint IPC_AsynchronousListener::LocalTcpEndpoint(const IPC_Lock&, error_code& ec) const
{
    if (!m_acceptor)
    {
        ec = asio::error::bad_descriptor;
        return {};
    }
    return m_acceptor->local_endpoint(ec);
}

Local::endpoint IPC_AsynchronousListener::LocalDomainEndpoint(const IPC_Lock&, error_code& ec) const
{
    if (!m_domainAcceptor)
    {
        ec = asio::error::bad_descriptor;
        return {};
    }
    return m_domainAcceptor->local_endpoint(ec);
}
