/*
 * Runs one io_context on a background thread and creates the sockets and acceptors bound to it,
 * which must therefore be gone before ShutdownNetwork destroys the context. Name lookup and
 * ConnectAny do not use that thread: they block the caller, first collecting a host's endpoints
 * and then trying them in order.
 */
#include "IPC_Log.h"
#include "IPC_SocketImpl.h"

#include <boost/asio/connect.hpp>

#include <pthread.h>

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// =========================================================================================================
// IPC_Network

std::unique_ptr<IPC_Network> IPC_Network::m_singleton;
std::once_flag IPC_Network::m_highlander_flag;

IPC_Network* IPC_Network::GetInstance()
{
    std::call_once(m_highlander_flag, [] { m_singleton.reset(new IPC_Network()); });
    return m_singleton.get();
}

// The once flag stays set, so once a network has been created and shut down, GetInstance returns
// null instead of making another. Moving the pointer out clears m_singleton before the destructor
// starts joining the thread.
void IPC_Network::ShutdownNetwork()
{
    std::unique_ptr<IPC_Network> network = std::move(m_singleton);
}

// The work guard must exist before the thread starts: without it, run() would return as soon as no
// operation was pending, and the thread would end.
IPC_Network::IPC_Network()
    : m_work(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(m_context.get_executor()))
{
    m_thread = std::make_unique<boost::thread>([this] { Run(); });
    // Named before anyone is handed the network: a name the thread gave itself could still be
    // missing when the first caller looks.
    pthread_setname_np(m_thread->native_handle(), "qor-ipc-net");
}

void IPC_Network::Run()
{
    // A completion that throws must not take every socket of the process down with the thread.
    for (;;)
    {
        try
        {
            // After a handler throws, run() can be called again without a restart and goes on with
            // the remaining handlers; a normal return ends the thread.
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

// A second call, such as the destructor's after an explicit one, finds no guard and no joinable
// thread, so it only repeats the stop.
void IPC_Network::Done()
{
    if (m_work)
    {
        m_work->reset();
        m_work.reset();
    }
    // Dropping the guard alone would let run() wait for pending operations; stop() makes it return
    // without them, so their completions may never run.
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
    // Both a failed lookup and an empty list throw, so a returned object has at least one endpoint
    // to try.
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
    : m_host(host), m_port(port)
{
    Tcp::resolver resolver(context);
    // The lookup's failure lands in m_error instead of being thrown, and HasNext then stays false.
    const auto results = resolver.resolve(host, std::to_string(port), Tcp::resolver::numeric_service, m_error);
    for (const auto& entry : results)
        m_endpoints.push_back(entry.endpoint());
}

IPC_ConnectionEndpoints::IPC_ConnectionEndpoints(const std::string& host, uint16_t port, std::vector<Endpoint> endpoints)
    : m_host(host), m_port(port), m_endpoints(std::move(endpoints))
{
}

size_t IPC_ConnectionEndpoints::Remaining() const
{
    // With three endpoints and one taken by Next, m_cursor is 1 and 2 remain.
    return HasNext() ? m_endpoints.size() - m_cursor : 0;
}

bool IPC_ConnectionEndpoints::HasNext() const
{
    return !m_error && m_cursor < m_endpoints.size();
}

std::shared_ptr<IPC_ConnectionEndpoints::Endpoint> IPC_ConnectionEndpoints::Next()
{
    if (!HasNext())
        return nullptr;
    return std::make_shared<Endpoint>(m_endpoints[m_cursor++]);
}

void IPC_ConnectionEndpoints::ConnectAny(IPC_Network::TcpSocket& socket, IPC_Socket::IPC_Socket_Impl& impl)
{
    // This error stands when no endpoint is left, so an exhausted list is reported too. Otherwise
    // connect overwrites it: cleared on the first success, or set to the last endpoint's error
    // when all fail. Endpoints already taken by Next are not tried again, and the cursor does not
    // move.
    boost::system::error_code ec = asio::error::host_not_found;
    if (HasNext())
        asio::connect(socket, m_endpoints.begin() + static_cast<std::ptrdiff_t>(m_cursor), m_endpoints.end(), ec);
    if (ec)
        impl.ThrowErrorException("during connection to " + m_host + ":" + std::to_string(m_port), ec);
}
