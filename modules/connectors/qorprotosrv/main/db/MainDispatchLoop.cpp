#include "MainDispatchLoop.h"

#include "qorcore/AppPaths.h"
#include "qorcore/AsyncTaskCancel.h"
#include "qorcoreplatform/TLogger.h"
#include "qormixins/IDispatcher.h"
#include "qormixins/IExternalProtocolServices.h"
#include "qormixins/PipeMessageSink.h"
#include "qormixins/PipeMessageSource.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"
#include "startup/TStartup.h"

#include "IPC_Connection.h"
#include "IPC_ConnectionDescriptor.h"
#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_Server.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr const char* kSource = "modules/connectors/qorprotosrv/main/db/ProtocolServer";
// How long a client has, once it is called back, to make its three connections; a client that has not made
// them by then is let go, so that it holds neither its slot nor, being the first client, the process.
constexpr std::chrono::seconds kConnectionsLimit{10};

// Closes a client's server and connections when the loop's cancel event is signalled,
// so that a loop blocked on a client that never answers still ends.
class LoopCancellation {
public:
    explicit LoopCancellation(RefCntPtr<AsyncTask::CancelEvent> event) : m_event(std::move(event))
    {
        if (m_event)
            m_subscription = m_event->Subscribe([this] { CloseAll(); });
    }
    ~LoopCancellation()
    {
        // Not under m_mutex: a running callback holds the event's lock and then takes ours.
        if (m_event)
            m_event->Unsubscribe(m_subscription);
    }
    LoopCancellation(const LoopCancellation&) = delete;
    LoopCancellation& operator=(const LoopCancellation&) = delete;

    // `server` and `connection` stay alive until Forget.
    void Watch(IPC_Server* server, IPC_Connection* connection)
    {
        std::lock_guard lock(m_mutex);
        if (server)
            m_server = server;
        if (connection)
            m_connections.push_back(connection);
        if (m_cancelled)
            CloseLocked();
    }
    void Forget()
    {
        std::lock_guard lock(m_mutex);
        m_server = nullptr;
        m_connections.clear();
    }
    bool WasCancelled() const
    {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    }

private:
    void CloseAll()
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        CloseLocked();
    }
    void CloseLocked()
    {
        try {
            if (m_server)
                m_server->Shutdown();
            for (IPC_Connection* connection : m_connections)
                connection->Disconnect();
        } catch (const std::exception& e) {
            LogMessage(TLog::Warn, TFormat(u"Closing a client at shutdown: %1", TString::fromUtf8(e.what(), -1)));
        }
    }

    RefCntPtr<AsyncTask::CancelEvent> m_event;
    AsyncTask::CancelEvent::Subscription m_subscription = 0;
    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    IPC_Server* m_server = nullptr;
    std::vector<IPC_Connection*> m_connections;
};

IExternalProtocolServices& Services(int line, const QorvaneError& error)
{
    IExternalProtocolServices* services = ObjectFactoryUtils::GetExternalProtocolServices();
    if (!services)
        ThrowLogicException(kSource, line, TString(u"services"), error);
    return *services;
}

} // namespace

std::string ListenTextFor(const IPC_ConnectionDescriptor& callback)
{
    if (callback.isTCP())
        return "qor.tcp://localhost:auto";
    if (callback.isDomain()) {
        const auto* domain = dynamic_cast<const IPC_DomainSocketConnectionDescriptor*>(&callback);
        const std::string directory = domain ? domain->GetDirectoryName() : GetLocalDomainDirectory().ToUtf8();
        return "qor.domain://" + directory + "/domain/auto";
    }
    return "qor.pipe://auto";
}

namespace {

// The three connections are one set: one that its peer closed before the set was whole ends the client, so
// that no role goes to the wrong connection.
void RequireWholeSet(const TString& callback, const std::vector<std::pair<const char*, IPC_Connection*>>& connections)
{
    for (const auto& [name, connection] : connections)
        if (connection->IsClosedByPeer())
            throw IPC_Connection::ipc_connection_closed(std::string("the ") + name + " connection of the client at " +
                                                        callback.toStdString() +
                                                        " closed before its three connections were made");
}

// WaitForConnection, watching the connections taken so far: one that its peer closes meanwhile ends the
// client at once. One that is alive and has something to read is left for the dispatch loop.
bool WaitForNextConnection(const TString& callback, IPC_Server& server,
                           const std::vector<std::pair<const char*, IPC_Connection*>>& accepted)
{
    std::vector<std::pair<const char*, IPC_Connection*>> watched = accepted;
    for (;;) {
        std::vector<IPC_Connection*> connections;
        for (const auto& entry : watched)
            connections.push_back(entry.second);
        switch (server.WaitForActivity(connections, 0)) {
        case IPC_Server::Activity::Connection:
            return true;
        case IPC_Server::Activity::Watched:
            RequireWholeSet(callback, watched);
            std::erase_if(watched, [](const auto& entry) { return entry.second->IsReadPending(-1); });
            break;
        case IPC_Server::Activity::TimedOut:
            break;
        case IPC_Server::Activity::Ended:
            return false;
        }
    }
}

// CreatePipe, telling `madeServer` about the server as soon as it exists, before it connects back: whoever
// learns of it may shut it down, which also ends the connect-back. A client that closes its connect-back
// connection before its connections are made is gone, and its server stops at once; so does one that has not made
// them within kConnectionsLimit.
std::unique_ptr<IPC_Connection> CreatePipe(const TString& callback, std::unique_ptr<IPC_Server>& server,
                                           const std::function<void(IPC_Server&)>& madeServer,
                                           const std::vector<std::pair<const char*, IPC_Connection*>>& accepted)
{
    if (!server) {
        const std::shared_ptr<IPC_ConnectionDescriptor> callbackDescriptor =
            IPC_ConnectionDescriptor::Parse(callback.toStdString());
        const std::shared_ptr<IPC_ConnectionDescriptor> listen =
            IPC_ConnectionDescriptor::Parse(ListenTextFor(*callbackDescriptor));
        IPC_ServerOptions options;
        options.deferConnectBack = true;
        options.oneClient = true;
        options.endWhenCallbackCloses = true;
        options.connectionsLimit = kConnectionsLimit;
        server = IPC_Server::MakeServer(listen, false, callbackDescriptor->isTCP(), callbackDescriptor, nullptr, options);
        if (madeServer)
            madeServer(*server);
        server->ConnectBack();
        LogMessage(TString::fromStdString(server->GetDescriptor()->str()));
    }
    if (!WaitForNextConnection(callback, *server, accepted))
        Services(241, QorErrorsError::LogicAssert_0x57134238()).ReportConnectionWaitFailure(u"WaitForConnection", 0);
    return server->Accept();
}

} // namespace

std::unique_ptr<IPC_Connection> CreatePipe(const TString& /*name*/, const TString& callback,
                                           std::unique_ptr<IPC_Server>& server)
{
    return CreatePipe(callback, server, {}, {});
}

void MainDispatchLoop(const TString& callback, bool fromListener)
{
    if (callback.isEmpty())
        ThrowLogicException(kSource, 254, TString(u"!callback.isEmpty()"), QorErrorsError::LogicAssert_0x008DE3DE());
    LogMessage(TString(u"Callback: ") + callback);

    const RefCntPtr<AsyncTask::CancelEvent> cancel = AsyncTask::Cancel::Get();
    LoopCancellation cancellation(cancel);
    // Released in reverse: the request, admin and data connections, then the server.
    std::unique_ptr<IPC_Server> server;
    std::unique_ptr<IPC_Connection> data;
    std::unique_ptr<IPC_Connection> admin;
    std::unique_ptr<IPC_Connection> request;
    // Runs first on every way out, so the cancellation never touches a released object.
    struct ForgetOnExit {
        LoopCancellation& cancellation;
        ~ForgetOnExit() { cancellation.Forget(); }
    } forget{cancellation};

    try {
        const auto watchServer = [&](IPC_Server& made) { cancellation.Watch(&made, nullptr); };
        data = CreatePipe(callback, server, watchServer, {});
        cancellation.Watch(nullptr, data.get());
        admin = CreatePipe(callback, server, watchServer, {{"data", data.get()}});
        cancellation.Watch(nullptr, admin.get());
        request = CreatePipe(callback, server, watchServer, {{"data", data.get()}, {"admin", admin.get()}});
        cancellation.Watch(nullptr, request.get());
        // The three connections are all a client has: nobody else may queue one, and none would be taken.
        server->StopListening();
        RequireWholeSet(callback, {{"data", data.get()}, {"admin", admin.get()}, {"request", request.get()}});

        using ExternalProtocol::Location;
        using ExternalProtocol::PipeMessageSink;
        using ExternalProtocol::PipeMessageSource;
        const auto requestSource = std::make_shared<PipeMessageSource>(u"Request", *request, Location::Server);
        const auto responseSink = std::make_shared<PipeMessageSink>(u"Response", *request, Location::Server);
        const auto dataSink = std::make_shared<PipeMessageSink>(u"Data", *data, Location::Server);
        const auto adminIn = std::make_shared<PipeMessageSource>(u"AdminIn", *admin, Location::Server);
        const auto adminOut = std::make_shared<PipeMessageSink>(u"AdminOut", *admin, Location::Server);

        IExternalProtocolServices& services = Services(302, QorErrorsError::LogicAssert_0x7A079C81());
        services.BeginClient();
        services.SetResponseSink(responseSink, 0);
        LogMessage(TString(u"Starting dispatch loop"));
        LogFlush();

        // Released before the endpoints, which go before the connections.
        const RefCntPtr<ExternalProtocol::IDispatcher> dispatcher =
            services.MakeDispatcher(adminIn, adminOut, cancel, fromListener);
        while (!dispatcher->IsDone())
            dispatcher->ProcessNext(*requestSource, *responseSink, *dataSink);
        dispatcher->Finish();
    } catch (...) {
        if (!cancellation.WasCancelled())
            throw;
    }
    if (cancellation.WasCancelled())
        LogMessage(TLog::Info, TString(u"Client at ") + callback + u" closed: the server is shutting down");
}
