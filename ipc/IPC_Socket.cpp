#include "IPC_Socket.h"

#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_Log.h"
#include "IPC_SocketConnectionDescriptor.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/asio/connect.hpp>
#include <boost/chrono.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <pthread.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;
using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;
using Lock = boost::unique_lock<boost::mutex>;

namespace
{
// The error Disconnect leaves in both transfer slots; completions that find it there change nothing.
const error_code kAborted(ECANCELED, boost::system::system_category());

// Granularity at which a blocked accept notices that its socket stopped listening.
constexpr int32_t kAcceptPollMs = 200;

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

// ---------------------------------------------------------------------------------------------------------
// Waiting side of one WaitForActivity: a flag and a condition variable, notified by completions.
class IPC_AsynchronousHandler
{
public:
    explicit IPC_AsynchronousHandler(const std::set<IPC_Socket*>& sockets) : m_sockets(sockets) {}
    ~IPC_AsynchronousHandler();

    void StartNotifications();
    void WaitForNotification(int milliseconds);
    void Notify();
    void ShutDown();

private:
    bool m_notified = false;
    boost::mutex m_mutex;
    boost::condition_variable m_condition;
    const std::set<IPC_Socket*>& m_sockets;
};

// ---------------------------------------------------------------------------------------------------------
// Readiness wait on a connected socket. Keeps at most one wait pending; the parent pointer is guarded by the
// reader's mutex, which the completion holds while it takes the socket's mutex.
class IPC_AsynchronousReader : public boost::enable_shared_from_this<IPC_AsynchronousReader>
{
public:
    virtual ~IPC_AsynchronousReader() = default;

    void SetParentImpl(IPC_Socket::IPC_Socket_Impl* parent);
    bool TryRemoveParentImpl();
    void StartIncomingDataNotification(IPC_AsynchronousHandler*);
    // Called with the parent's socket mutex held and no transfer in flight: cancels the pending wait, if any,
    // unless its completion is running right now.
    void TryCancelWait();
    virtual void ReadHandler(const error_code& error, uint64_t waitId);

    bool HasPendingData() const { return m_pendingData.load(); }
    void ClearPendingData() { m_pendingData.store(false); }

private:
    std::atomic<bool> m_pendingData{false};
    IPC_Socket::IPC_Socket_Impl* m_parent = nullptr;
    boost::mutex m_mutex;
    uint64_t m_waitId = 0; // the pending wait, 0 when none
    uint64_t m_lastWaitId = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Accepting side of a socket: keeps one accept pending per acceptor and queues what it accepts.
class IPC_AsynchronousListener : public boost::enable_shared_from_this<IPC_AsynchronousListener>
{
public:
    explicit IPC_AsynchronousListener(IPC_Network& network) : m_network(network) {}
    virtual ~IPC_AsynchronousListener();

    void SetParent(IPC_Socket* parent, std::weak_ptr<IPC_Socket::IPC_Socket_Impl> owner);
    void ListenTo(const std::string& host, uint16_t port, bool allowNonLoopback, bool ipv4Fallback, bool reuse);
    void ListenTo(const std::string& path, bool unused, IPC_Socket::IPC_Socket_Impl& impl);
    void StartIncomingDataNotification(IPC_AsynchronousHandler*);
    virtual void ListenHandler(const error_code& error, uint64_t acceptId, bool domain,
                               const std::shared_ptr<IPC_Network::TcpSocket>& tcp,
                               const std::shared_ptr<IPC_Network::DomainSocket>& local);
    std::unique_ptr<IPC_Socket> Accept();
    bool IsListening();
    bool HasQueued();
    void Close();
    void ResetAcceptSocket();
    Tcp::endpoint LocalTcpEndpoint(error_code& ec);
    Local::endpoint LocalDomainEndpoint(error_code& ec);

private:
    void TryListenTo(const asio::ip::address* address, uint16_t port, bool reuse, bool ipv6);
    void StartAcceptsLocked();
    void CloseLocked();
    void ResetAcceptSocketLocked();
    bool IsListeningLocked() const { return m_acceptor || m_domainAcceptor; }

    std::unique_ptr<IPC_Network::TcpAcceptor> m_acceptor;
    // Shared with the pending accept's completion, so the object outlives the accept whatever happens here.
    std::shared_ptr<IPC_Network::TcpSocket> m_acceptSocket;
    std::deque<std::unique_ptr<IPC_Socket>> m_queue;
    error_code m_listenError;
    IPC_Socket* m_parent = nullptr;
    std::weak_ptr<IPC_Socket::IPC_Socket_Impl> m_owner;
    IPC_Network& m_network;
    boost::mutex m_mutex;
    std::unique_ptr<IPC_Network::DomainAcceptor> m_domainAcceptor;
    std::shared_ptr<IPC_Network::DomainSocket> m_domainAcceptSocket;
    // Completions of accepts started before the last close or replacement carry an older id and are dropped.
    uint64_t m_tcpGeneration = 0;
    uint64_t m_domainGeneration = 0;
    // The socket file this listener bound, so that closing removes that file and nothing that replaced it.
    std::string m_socketPath;
    dev_t m_socketDevice = 0;
    ino_t m_socketInode = 0;
};

// ---------------------------------------------------------------------------------------------------------
class IPC_Socket::IPC_Socket_Impl : public std::enable_shared_from_this<IPC_Socket::IPC_Socket_Impl>
{
public:
    IPC_Socket_Impl();
    ~IPC_Socket_Impl();

    void Connect(IPC_ConnectionEndpoints& endpoints);
    void Connect(Local::endpoint& endpoint);
    bool IsConnected();
    bool IsListening();
    void Disconnect();
    void DisconnectAndResetErrors();
    Tcp::endpoint GetLocalEndpoint();
    Tcp::endpoint GetRemoteEndpoint();
    Local::endpoint GetLocalDomainEndpoint();
    std::optional<uid_t> GetDomainPeerUid();
    bool HasActivity();
    size_t Receive(char* buffer, size_t length, error_code& error);
    size_t Send(const char* buffer, size_t length, error_code& error);
    void StartIncomingDataNotification(IPC_AsynchronousHandler* handler);
    void StopIncomingDataNotification();
    void InvokeAsyncHandlerIfAny();
    void ListenTo(const std::string& host, uint16_t port, bool allowNonLoopback, bool ipv4Fallback, bool reuse,
                  IPC_Socket* parent);
    void ListenTo(const std::string& path, bool unused, IPC_Socket* parent);
    std::unique_ptr<IPC_Socket> Accept();
    void ThrowErrorException(const std::string& context, const error_code& error) const;
    void EndpointToIPAndPort(const Tcp::endpoint& endpoint, std::string& ip, uint16_t& port) const;

    // Takes over a connection the listener accepted.
    void Adopt(std::unique_ptr<IPC_Network::TcpSocket> socket);
    void Adopt(std::unique_ptr<IPC_Network::DomainSocket> socket);

    void ReadHandler(const error_code& error, size_t count) { Complete(m_recv, error, count); }
    void WriteHandler(const error_code& error, size_t count) { Complete(m_send, error, count); }

private:
    friend class IPC_AsynchronousReader;

    bool ConnectedLocked() const { return m_tcpSocket || m_domainSocket; }
    bool ListeningLocked() const { return m_listener && m_listener->IsListening(); }
    int NativeHandleLocked();
    void PrepareStreamLocked();
    boost::shared_ptr<IPC_AsynchronousListener> ListenerForListen();
    void ReleaseTransfers();

    // One direction of transfer: at most one receive (or send) is in progress at a time.
    struct TransferSlot
    {
        error_code error;
        uint64_t count = 0;
        boost::condition_variable condition;
        bool done = true;
    };

    // What one direct attempt gave: nothing yet (the socket would block), or a count and an error.
    using DirectResult = std::optional<std::pair<size_t, error_code>>;

    template <typename Direct, typename StartAsync>
    size_t Transfer(Lock& lock, TransferSlot& slot, const char* closedText, Direct direct, StartAsync startAsync,
                    error_code& error);
    void Complete(TransferSlot& slot, const error_code& error, size_t count);

    IPC_Network* m_network;
    std::unique_ptr<IPC_Network::TcpSocket> m_tcpSocket;
    boost::shared_ptr<IPC_AsynchronousReader> m_reader;
    boost::shared_ptr<IPC_AsynchronousListener> m_listener;
    IPC_AsynchronousHandler* m_handler = nullptr;
    boost::mutex m_mutex;
    TransferSlot m_recv;
    TransferSlot m_send;
    std::unique_ptr<IPC_Network::DomainSocket> m_domainSocket;
};

// =========================================================================================================
// IPC_Network

std::unique_ptr<IPC_Network> IPC_Network::m_singleton;
boost::once_flag IPC_Network::m_highlander_flag = BOOST_ONCE_INIT;

IPC_Network* IPC_Network::GetInstance()
{
    boost::call_once(m_highlander_flag, [] { m_singleton.reset(new IPC_Network()); });
    return m_singleton.get();
}

void IPC_Network::ShutdownNetwork()
{
    std::unique_ptr<IPC_Network> network = std::move(m_singleton);
}

IPC_Network::IPC_Network()
    : m_work(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(m_context.get_executor()))
{
    m_thread = std::make_unique<boost::thread>([this] { Run(); });
}

void IPC_Network::Run()
{
    pthread_setname_np(pthread_self(), "qor-ipc-net");
    // A completion that throws must not take every socket of the process down with the thread.
    for (;;)
    {
        try
        {
            m_context.run();
            return;
        }
        catch (const std::exception& e)
        {
            IPC_Log(TLog::Error, std::string("IPC_Network: a completion failed: ") + e.what());
        }
    }
}

IPC_Network::~IPC_Network()
{
    try
    {
        Done();
    }
    catch (const std::exception&)
    {
    }
    if (m_thread && m_thread->joinable())
        m_thread->detach();
    m_thread.reset();
    m_work.reset();
}

void IPC_Network::Done()
{
    if (m_work)
    {
        m_work->reset();
        m_work.reset();
    }
    m_context.stop();
    if (m_thread && m_thread->joinable())
        m_thread->join();
}

std::unique_ptr<IPC_Network::TcpSocket> IPC_Network::CreateNetworkSocket()
{
    return std::make_unique<TcpSocket>(m_context);
}

std::unique_ptr<IPC_Network::TcpAcceptor> IPC_Network::CreateAcceptor()
{
    return std::make_unique<TcpAcceptor>(m_context);
}

std::unique_ptr<IPC_Network::DomainSocket> IPC_Network::CreateDomainNetworkSocket()
{
    return std::make_unique<DomainSocket>(m_context);
}

std::unique_ptr<IPC_Network::DomainAcceptor> IPC_Network::CreateDomainAcceptor()
{
    return std::make_unique<DomainAcceptor>(m_context);
}

std::unique_ptr<IPC_ConnectionEndpoints> IPC_Network::Resolve(const char* host, uint16_t port)
{
    const std::string hostText = host ? host : "";
    auto endpoints = std::make_unique<IPC_ConnectionEndpoints>(m_context, hostText, port);
    if (endpoints->GetError())
        throw std::runtime_error("IPC_Network::Resolve(hostname=\"" + hostText + "\"): " +
                                 endpoints->GetError().message());
    if (!endpoints->HasNext())
        throw std::runtime_error("IPC_Network::Resolve(hostname=\"" + hostText + "\"): null host address list");
    return endpoints;
}

// =========================================================================================================
// IPC_ConnectionEndpoints

IPC_ConnectionEndpoints::IPC_ConnectionEndpoints(asio::io_context& context, const std::string& host, uint16_t port)
    : m_host(host), m_port(port), m_resolver(context)
{
    m_results = m_resolver.resolve(host, std::to_string(port), Tcp::resolver::numeric_service, m_error);
    m_cursor = m_results.begin();
    m_end = m_results.end();
}

bool IPC_ConnectionEndpoints::HasNext() const
{
    return !m_error && m_cursor != m_end;
}

std::shared_ptr<IPC_ConnectionEndpoints::Endpoint> IPC_ConnectionEndpoints::Next()
{
    if (!HasNext())
        return nullptr;
    auto endpoint = std::make_shared<Endpoint>(m_cursor->endpoint());
    ++m_cursor;
    return endpoint;
}

void IPC_ConnectionEndpoints::ConnectAny(IPC_Network::TcpSocket& socket, IPC_Socket::IPC_Socket_Impl& impl)
{
    error_code ec = asio::error::host_not_found;
    if (HasNext())
        asio::connect(socket, m_cursor, m_end, ec);
    if (ec)
        impl.ThrowErrorException("during connection to " + m_host + ":" + std::to_string(m_port), ec);
}

// =========================================================================================================
// IPC_AsynchronousHandler

IPC_AsynchronousHandler::~IPC_AsynchronousHandler()
{
    // No completion may reach this handler once it is gone.
    for (IPC_Socket* socket : m_sockets)
    {
        try
        {
            socket->m_impl->StopIncomingDataNotification();
        }
        catch (const std::exception&)
        {
            break;
        }
    }
}

void IPC_AsynchronousHandler::StartNotifications()
{
    for (IPC_Socket* socket : m_sockets)
        socket->m_impl->StartIncomingDataNotification(this);
}

void IPC_AsynchronousHandler::ShutDown()
{
    for (IPC_Socket* socket : m_sockets)
        socket->m_impl->StopIncomingDataNotification();
}

void IPC_AsynchronousHandler::WaitForNotification(int milliseconds)
{
    Lock lock(m_mutex);
    if (milliseconds <= 0)
    {
        m_condition.wait(lock, [this] { return m_notified; });
        return;
    }
    // A steady deadline: a change of the wall clock neither shortens nor stretches the wait.
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(milliseconds);
    m_condition.wait_until(lock, deadline, [this] { return m_notified; });
}

void IPC_AsynchronousHandler::Notify()
{
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_notified = true;
    }
    m_condition.notify_all();
}

// =========================================================================================================
// IPC_AsynchronousReader

void IPC_AsynchronousReader::SetParentImpl(IPC_Socket::IPC_Socket_Impl* parent)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_parent = parent;
}

bool IPC_AsynchronousReader::TryRemoveParentImpl()
{
    Lock lock(m_mutex, boost::try_to_lock);
    if (!lock.owns_lock())
        return false;
    m_parent = nullptr;
    m_waitId = 0; // closing the socket aborts the wait; its completion is then stale
    return true;
}

void IPC_AsynchronousReader::StartIncomingDataNotification(IPC_AsynchronousHandler*)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    // One pending wait serves every waiter; starting one per wait would pile them up until data arrives.
    if (!m_parent || m_waitId != 0)
        return;
    const uint64_t id = ++m_lastWaitId;
    auto self = shared_from_this();
    auto completion = [self, id](const error_code& ec) { self->ReadHandler(ec, id); };
    // Disconnect clears the parent under this mutex before it closes the stream, so the stream is stable here.
    if (m_parent->m_tcpSocket)
        m_parent->m_tcpSocket->async_wait(Tcp::socket::wait_read, std::move(completion));
    else if (m_parent->m_domainSocket)
        m_parent->m_domainSocket->async_wait(Local::socket::wait_read, std::move(completion));
    else
        return;
    m_waitId = id;
}

void IPC_AsynchronousReader::TryCancelWait()
{
    Lock lock(m_mutex, boost::try_to_lock);
    // A busy mutex means the completion is running and ends the wait itself.
    if (!lock.owns_lock() || m_waitId == 0 || !m_parent)
        return;
    error_code ignored;
    if (m_parent->m_tcpSocket)
        m_parent->m_tcpSocket->cancel(ignored);
    else if (m_parent->m_domainSocket)
        m_parent->m_domainSocket->cancel(ignored);
    m_waitId = 0;
}

void IPC_AsynchronousReader::ReadHandler(const error_code& error, uint64_t waitId)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (waitId != m_waitId)
        return; // cancelled, or the socket was disconnected meanwhile
    m_waitId = 0;
    if (error)
    {
        m_pendingData.store(false);
        return;
    }
    // Readiness includes a close by the peer, which the next receive reports.
    m_pendingData.store(true);
    if (m_parent)
        m_parent->InvokeAsyncHandlerIfAny();
}

// =========================================================================================================
// IPC_AsynchronousListener

IPC_AsynchronousListener::~IPC_AsynchronousListener()
{
    try
    {
        Close();
        ResetAcceptSocket();
    }
    catch (const std::exception&)
    {
    }
}

void IPC_AsynchronousListener::SetParent(IPC_Socket* parent, std::weak_ptr<IPC_Socket::IPC_Socket_Impl> owner)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_parent = parent;
    m_owner = std::move(owner);
}

void IPC_AsynchronousListener::ListenTo(const std::string& host, uint16_t port, bool allowNonLoopback,
                                        bool ipv4Fallback, bool reuse)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (m_acceptor)
    {
        error_code ignored;
        m_acceptor->close(ignored);
    }
    ++m_tcpGeneration;
    m_acceptSocket.reset();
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
    StartAcceptsLocked();
}

void IPC_AsynchronousListener::TryListenTo(const asio::ip::address* address, uint16_t port, bool reuse, bool ipv6)
{
    const Tcp protocol = ipv6 ? Tcp::v6() : Tcp::v4();
    m_acceptor->open(protocol);
    const Tcp::endpoint endpoint = address ? Tcp::endpoint(*address, port) : Tcp::endpoint(protocol, port);
    m_acceptor->set_option(asio::socket_base::reuse_address(reuse));
    m_acceptor->bind(endpoint);
    m_acceptor->listen(128, m_listenError);
    ThrowIfError(m_listenError, "listen");
}

void IPC_AsynchronousListener::ListenTo(const std::string& path, bool, IPC_Socket::IPC_Socket_Impl& impl)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (m_domainAcceptor)
        CloseLocked();

    // A socket file left by an earlier listener is replaced; anything else at the path is not ours to delete.
    struct stat existing{};
    if (::lstat(path.c_str(), &existing) == 0)
    {
        if (!S_ISSOCK(existing.st_mode))
            impl.ThrowErrorException("while binding to unix domain socket",
                                     error_code(EEXIST, boost::system::system_category()));
        ::unlink(path.c_str());
    }

    ++m_domainGeneration;
    m_domainAcceptSocket.reset();
    m_domainAcceptor = m_network.CreateDomainAcceptor();
    const Local::endpoint endpoint(path);
    m_domainAcceptor->open(Local());
    m_domainAcceptor->set_option(asio::socket_base::reuse_address(true));
    error_code ec;
    m_domainAcceptor->bind(endpoint, ec);
    if (ec)
        impl.ThrowErrorException("while binding to unix domain socket", ec);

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
        impl.ThrowErrorException("while restricting unix domain socket to its owner", LastError());

    m_domainAcceptor->listen(128, m_listenError);
    if (m_listenError)
        impl.ThrowErrorException("while listening to unix domain socket", m_listenError);
    StartAcceptsLocked();
}

void IPC_AsynchronousListener::StartIncomingDataNotification(IPC_AsynchronousHandler*)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    StartAcceptsLocked();
}

void IPC_AsynchronousListener::StartAcceptsLocked()
{
    auto self = shared_from_this();
    if (m_acceptor && !m_acceptSocket)
    {
        const uint64_t id = m_tcpGeneration;
        auto socket = std::shared_ptr<IPC_Network::TcpSocket>(m_network.CreateNetworkSocket());
        m_acceptSocket = socket;
        m_acceptor->async_accept(*socket, [self, id, socket](const error_code& ec) {
            self->ListenHandler(ec, id, false, socket, nullptr);
        });
    }
    if (m_domainAcceptor && !m_domainAcceptSocket)
    {
        const uint64_t id = m_domainGeneration;
        auto socket = std::shared_ptr<IPC_Network::DomainSocket>(m_network.CreateDomainNetworkSocket());
        m_domainAcceptSocket = socket;
        m_domainAcceptor->async_accept(*socket, [self, id, socket](const error_code& ec) {
            self->ListenHandler(ec, id, true, nullptr, socket);
        });
    }
}

void IPC_AsynchronousListener::ListenHandler(const error_code& error, uint64_t acceptId, bool domain,
                                             const std::shared_ptr<IPC_Network::TcpSocket>& tcp,
                                             const std::shared_ptr<IPC_Network::DomainSocket>& local)
{
    std::shared_ptr<IPC_Socket::IPC_Socket_Impl> owner;
    try
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        const bool current = domain ? acceptId == m_domainGeneration && m_domainAcceptSocket == local
                                    : acceptId == m_tcpGeneration && m_acceptSocket == tcp;
        // A stale accept's connection, if it got one, closes when the completion drops its socket.
        if (!current)
            return;
        if (domain)
            m_domainAcceptSocket.reset();
        else
            m_acceptSocket.reset();
        if (error == asio::error::operation_aborted)
            return;
        if (!error)
        {
            auto accepted = std::make_unique<IPC_Socket>();
            if (domain)
                accepted->m_impl->Adopt(std::make_unique<IPC_Network::DomainSocket>(std::move(*local)));
            else
                accepted->m_impl->Adopt(std::make_unique<IPC_Network::TcpSocket>(std::move(*tcp)));
            m_queue.push_back(std::move(accepted));
            owner = m_owner.lock();
        }
        else
            IPC_Log(TLog::Warn, "IPC_AsynchronousListener: accept failed: " + error.message());
        StartAcceptsLocked();
    }
    catch (const std::exception& e)
    {
        IPC_Log(TLog::Error, std::string("IPC_AsynchronousListener: cannot take a connection: ") + e.what());
    }
    // Never both locks: the queue's mutex is released before the socket's is taken.
    if (owner)
        owner->InvokeAsyncHandlerIfAny();
}

std::unique_ptr<IPC_Socket> IPC_AsynchronousListener::Accept()
{
    for (;;)
    {
        IPC_Socket* parent = nullptr;
        {
            boost::lock_guard<boost::mutex> lock(m_mutex);
            if (!m_queue.empty())
            {
                std::unique_ptr<IPC_Socket> socket = std::move(m_queue.front());
                m_queue.pop_front();
                return socket;
            }
            if (!IsListeningLocked() || !m_parent)
                throw std::runtime_error("socket not listening (socket::accept)");
            parent = m_parent;
        }
        // Bounded slices, so that a Disconnect from another thread ends the wait.
        IPC_Socket::WaitForActivity({parent}, kAcceptPollMs);
    }
}

bool IPC_AsynchronousListener::IsListening()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return IsListeningLocked();
}

bool IPC_AsynchronousListener::HasQueued()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return IsListeningLocked() && !m_queue.empty();
}

void IPC_AsynchronousListener::Close()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    CloseLocked();
}

void IPC_AsynchronousListener::CloseLocked()
{
    ++m_tcpGeneration;
    ++m_domainGeneration;
    error_code ec;
    if (m_acceptor)
    {
        m_acceptor->close(ec);
        m_acceptor.reset();
        ThrowIfError(ec, "close");
    }
    if (m_domainAcceptor)
    {
        m_domainAcceptor->close(ec);
        m_domainAcceptor.reset();
        // Remove the file only while it is still the socket this listener bound.
        struct stat current{};
        if (!m_socketPath.empty() && ::lstat(m_socketPath.c_str(), &current) == 0 && S_ISSOCK(current.st_mode) &&
            current.st_dev == m_socketDevice && current.st_ino == m_socketInode)
            ::unlink(m_socketPath.c_str());
        m_socketPath.clear();
        ThrowIfError(ec, "close");
    }
}

void IPC_AsynchronousListener::ResetAcceptSocket()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    ResetAcceptSocketLocked();
}

void IPC_AsynchronousListener::ResetAcceptSocketLocked()
{
    // The pending accept keeps its own share of the socket object; only ours is dropped.
    ++m_tcpGeneration;
    ++m_domainGeneration;
    error_code ec;
    if (m_acceptSocket)
        m_acceptSocket->close(ec);
    m_acceptSocket.reset();
    if (m_domainAcceptSocket)
        m_domainAcceptSocket->close(ec);
    m_domainAcceptSocket.reset();
    ThrowIfError(ec, "close");
}

Tcp::endpoint IPC_AsynchronousListener::LocalTcpEndpoint(error_code& ec)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (!m_acceptor)
    {
        ec = asio::error::bad_descriptor;
        return {};
    }
    return m_acceptor->local_endpoint(ec);
}

Local::endpoint IPC_AsynchronousListener::LocalDomainEndpoint(error_code& ec)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (!m_domainAcceptor)
    {
        ec = asio::error::bad_descriptor;
        return {};
    }
    return m_domainAcceptor->local_endpoint(ec);
}

// =========================================================================================================
// IPC_Socket::IPC_Socket_Impl

IPC_Socket::IPC_Socket_Impl::IPC_Socket_Impl() : m_network(IPC_Network::GetInstance())
{
    if (!m_network)
        throw std::runtime_error("IPC_Socket: the network has been shut down");
    m_reader = boost::make_shared<IPC_AsynchronousReader>();
    m_listener = boost::make_shared<IPC_AsynchronousListener>(*m_network);
}

IPC_Socket::IPC_Socket_Impl::~IPC_Socket_Impl()
{
    // Waits out a readiness completion that is using this implementation.
    m_reader->SetParentImpl(nullptr);
}

bool IPC_Socket::IPC_Socket_Impl::IsConnected()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return ConnectedLocked();
}

bool IPC_Socket::IPC_Socket_Impl::IsListening()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return ListeningLocked();
}

void IPC_Socket::IPC_Socket_Impl::PrepareStreamLocked()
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

void IPC_Socket::IPC_Socket_Impl::Adopt(std::unique_ptr<IPC_Network::TcpSocket> socket)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_tcpSocket = std::move(socket);
    PrepareStreamLocked();
}

void IPC_Socket::IPC_Socket_Impl::Adopt(std::unique_ptr<IPC_Network::DomainSocket> socket)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_domainSocket = std::move(socket);
    PrepareStreamLocked();
}

void IPC_Socket::IPC_Socket_Impl::Connect(IPC_ConnectionEndpoints& endpoints)
{
    DisconnectAndResetErrors();
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_tcpSocket = m_network->CreateNetworkSocket();
    endpoints.ConnectAny(*m_tcpSocket, *this);
    PrepareStreamLocked();
}

void IPC_Socket::IPC_Socket_Impl::Connect(Local::endpoint& endpoint)
{
    DisconnectAndResetErrors();
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_domainSocket = m_network->CreateDomainNetworkSocket();
    error_code ec;
    if (!m_domainSocket->is_open())
        m_domainSocket->open(Local(), ec);
    if (!ec)
        m_domainSocket->connect(endpoint, ec);
    if (ec)
        ThrowErrorException("while connecting to unix domain socket", ec);
    PrepareStreamLocked();
}

void IPC_Socket::IPC_Socket_Impl::DisconnectAndResetErrors()
{
    Disconnect();
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_recv.error.clear();
    m_send.error.clear();
}

void IPC_Socket::IPC_Socket_Impl::ReleaseTransfers()
{
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_send.done = true;
        m_recv.done = true;
    }
    m_send.condition.notify_all();
    m_recv.condition.notify_all();
}

void IPC_Socket::IPC_Socket_Impl::Disconnect()
{
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_recv.error = kAborted;
        m_send.error = kAborted;
    }
    // A blocked receive or send is released only after the socket is closed: until then the network thread
    // may still fill or drain the caller's buffer, which the caller frees once the call has thrown.
    struct Release
    {
        IPC_Socket_Impl& impl;
        ~Release() { impl.ReleaseTransfers(); }
    } release{*this};

    for (;;)
    {
        Lock lock(m_mutex);
        if (!ConnectedLocked() && !ListeningLocked())
            return;
        // The reader's completion holds its own mutex while it takes ours, so only try it and back off.
        if (m_reader->TryRemoveParentImpl())
        {
            if (m_listener)
            {
                auto listener = std::move(m_listener);
                listener->Close();
            }
            error_code tcpError;
            error_code domainError;
            if (m_tcpSocket)
                m_tcpSocket->close(tcpError);
            m_tcpSocket.reset();
            if (m_domainSocket)
                m_domainSocket->close(domainError);
            m_domainSocket.reset();
            ThrowIfError(tcpError ? tcpError : domainError, "close");
            return;
        }
        lock.unlock();
        boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
    }
}

Tcp::endpoint IPC_Socket::IPC_Socket_Impl::GetLocalEndpoint()
{
    Tcp::endpoint endpoint;
    error_code ec;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (m_tcpSocket)
            endpoint = m_tcpSocket->local_endpoint(ec);
        else if (m_listener)
            endpoint = m_listener->LocalTcpEndpoint(ec);
        else
            ec = asio::error::not_connected;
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
        boost::lock_guard<boost::mutex> lock(m_mutex);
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
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (m_domainSocket)
            endpoint = m_domainSocket->local_endpoint(ec);
        else if (m_listener)
            endpoint = m_listener->LocalDomainEndpoint(ec);
        else
            ec = asio::error::not_connected;
    }
    if (ec)
        ThrowErrorException("while getting the local endpoint", ec);
    return endpoint;
}

std::optional<uid_t> IPC_Socket::IPC_Socket_Impl::GetDomainPeerUid()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (!m_domainSocket)
        return std::nullopt;
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(m_domainSocket->native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

int IPC_Socket::IPC_Socket_Impl::NativeHandleLocked()
{
    return m_tcpSocket ? m_tcpSocket->native_handle() : m_domainSocket->native_handle();
}

bool IPC_Socket::IPC_Socket_Impl::HasActivity()
{
    boost::shared_ptr<IPC_AsynchronousListener> listener;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (ConnectedLocked())
        {
            if (m_reader->HasPendingData())
                return true;
            // A level check: unread data, a close by the peer or an error all count, whatever the readiness
            // waits have or have not seen.
            pollfd entry{NativeHandleLocked(), POLLIN | POLLRDHUP, 0};
            const int ready = ::poll(&entry, 1, 0);
            if (ready < 0)
                throw boost::system::system_error(LastError(), "poll");
            return ready > 0 && (entry.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
        }
        listener = m_listener;
    }
    return listener && listener->HasQueued();
}

template <typename Direct, typename StartAsync>
size_t IPC_Socket::IPC_Socket_Impl::Transfer(Lock& lock, TransferSlot& slot, const char* closedText, Direct direct,
                                             StartAsync startAsync, error_code& error)
{
    // First the socket itself, for a short while: in a request and reply exchange the reply usually comes
    // within that, and handing the wait to the network thread costs two thread wake-ups. The socket's mutex
    // is let go between attempts, so a send on another thread or a disconnect is never held up for long.
    const auto pollUntil = boost::chrono::steady_clock::now() + kDirectPoll;
    for (;;)
    {
        if (const DirectResult result = direct(NativeHandleLocked()))
        {
            slot.count = result->first;
            slot.error = result->second;
            error = slot.error;
            return slot.count;
        }
        if (boost::chrono::steady_clock::now() >= pollUntil)
            break;
        lock.unlock();
        lock.lock();
        if (!ConnectedLocked() || slot.error == kAborted)
            throw IPC_Socket::socket_closed(closedText);
    }

    slot.done = false;
    auto self = shared_from_this();
    startAsync([self, &slot](const error_code& ec, size_t count) { self->Complete(slot, ec, count); });
    slot.condition.wait(lock, [&slot] { return slot.done; });
    if (slot.error == kAborted)
        throw IPC_Socket::socket_closed(closedText);
    error = slot.error;
    return slot.count;
}

void IPC_Socket::IPC_Socket_Impl::Complete(TransferSlot& slot, const error_code& error, size_t count)
{
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (slot.error == kAborted)
            return; // Disconnect releases the waiter
        slot.error = error;
        slot.count = count;
        slot.done = true;
    }
    slot.condition.notify_all();
}

size_t IPC_Socket::IPC_Socket_Impl::Receive(char* buffer, size_t length, error_code& error)
{
    Lock lock(m_mutex);
    m_recv.count = 0;
    m_reader->ClearPendingData();
    if (!ConnectedLocked())
        throw IPC_Socket::socket_closed("Socket not connected");
    if (length == 0)
    {
        error = m_recv.error = error_code();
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
    Lock lock(m_mutex);
    m_send.count = 0;
    if (!ConnectedLocked())
        throw IPC_Socket::socket_closed("Socket not connected");
    if (length == 0)
    {
        error = m_send.error = error_code();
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

void IPC_Socket::IPC_Socket_Impl::InvokeAsyncHandlerIfAny()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (m_handler)
        m_handler->Notify();
}

void IPC_Socket::IPC_Socket_Impl::StartIncomingDataNotification(IPC_AsynchronousHandler* handler)
{
    boost::shared_ptr<IPC_AsynchronousListener> listener;
    bool connected = false;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_handler = handler;
        connected = ConnectedLocked();
        if (!connected && ListeningLocked())
            listener = m_listener;
    }
    if (connected)
    {
        m_reader->SetParentImpl(this);
        m_reader->StartIncomingDataNotification(handler);
    }
    else if (listener)
        listener->StartIncomingDataNotification(handler);
    else
    {
        StopIncomingDataNotification();
        return;
    }
    // Checked after the wait is in place: activity that came before it is seen here, activity after it
    // completes the wait. Checking only before would lose a wake-up that falls between the two.
    if (HasActivity())
        InvokeAsyncHandlerIfAny();
}

void IPC_Socket::IPC_Socket_Impl::StopIncomingDataNotification()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_handler = nullptr;
    // Cancelling touches every operation on the stream, so it waits until no transfer shares it.
    if (ConnectedLocked() && m_recv.done && m_send.done)
        m_reader->TryCancelWait();
}

boost::shared_ptr<IPC_AsynchronousListener> IPC_Socket::IPC_Socket_Impl::ListenerForListen()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (!m_listener)
        m_listener = boost::make_shared<IPC_AsynchronousListener>(*m_network);
    return m_listener;
}

void IPC_Socket::IPC_Socket_Impl::ListenTo(const std::string& host, uint16_t port, bool allowNonLoopback,
                                           bool ipv4Fallback, bool reuse, IPC_Socket* parent)
{
    auto listener = ListenerForListen();
    listener->SetParent(parent, weak_from_this());
    listener->ListenTo(host, port, allowNonLoopback, ipv4Fallback, reuse);
}

void IPC_Socket::IPC_Socket_Impl::ListenTo(const std::string& path, bool, IPC_Socket* parent)
{
    auto listener = ListenerForListen();
    listener->SetParent(parent, weak_from_this());
    listener->ListenTo(path, false, *this);
}

std::unique_ptr<IPC_Socket> IPC_Socket::IPC_Socket_Impl::Accept()
{
    boost::shared_ptr<IPC_AsynchronousListener> listener;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (!ListeningLocked())
            throw std::runtime_error("socket not listening (socket::accept)");
        listener = m_listener;
    }
    return listener->Accept();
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
    if (IsConnected())
        throw std::runtime_error("socket already connected (socket::connect)");
    auto endpoints = IPC_Network::GetInstance()->Resolve(host, port);
    m_impl->Connect(*endpoints);
}

void IPC_Socket::Connect(const std::string& directory, const std::string& name)
{
    if (IsConnected())
        throw std::runtime_error("socket already connected (socket::connect)");
    SetLocalDomainName(directory, name);
    Local::endpoint endpoint(m_domainDescriptor->GetFullName());
    m_impl->Connect(endpoint);
}

void IPC_Socket::Listen(uint16_t port, const std::string& host, bool allowNonLoopback, bool ipv4Fallback,
                        bool reuseAddress)
{
    if (IsConnected())
        throw std::runtime_error("socket already connected (socket::listen)");
    m_impl->ListenTo(host, port, allowNonLoopback, ipv4Fallback, reuseAddress, this);
}

void IPC_Socket::Listen(const std::string& directory, const std::string& name, bool)
{
    if (IsConnected())
        throw std::runtime_error("socket already connected (socket::listen)");
    SetLocalDomainName(directory, name);
    m_impl->ListenTo(m_domainDescriptor->GetFullName(), false, this);
}

std::unique_ptr<IPC_Socket> IPC_Socket::Accept()
{
    return m_impl->Accept();
}

void IPC_Socket::Disconnect()
{
    if (IsConnected() || IsListening())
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
    const auto anyActive = [&sockets] {
        return std::any_of(sockets.begin(), sockets.end(), [](IPC_Socket* socket) { return socket->HasActivity(); });
    };
    if (anyActive())
        return true;
    if (milliseconds < 0)
        return false;

    IPC_AsynchronousHandler handler(sockets);
    handler.StartNotifications();
    handler.WaitForNotification(milliseconds);
    handler.ShutDown();
    return anyActive();
}

void IPC_Socket::ShutdownNetwork()
{
    IPC_Network::ShutdownNetwork();
}
