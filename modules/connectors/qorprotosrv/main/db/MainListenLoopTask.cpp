#include "MainListenLoopTask.h"

#include "ListenRegistration.h"
#include "MainDispatchLoop.h"

#include "qorcoreplatform/TLogger.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include "IPC_Connection.h"
#include "IPC_ConnectionDescriptor.h"
#include "IPC_Server.h"

#include <algorithm>
#include <chrono>

namespace {
// How long the task waits for each of its clients once listening has ended.
constexpr int kClientWaitMs = 2500;

using Clock = std::chrono::steady_clock;

std::string Refusal(const std::string& from, const std::string& why)
{
    return "Listen mode: refused a registrant (" + from + "): " + why;
}

void Log(const std::optional<IPC_LogLine>& line)
{
    if (line)
        LogMessage(line->severity, TString::fromUtf8(line->text.c_str(), -1));
}

void LogRefusal(const std::string& from, const std::string& why)
{
    Log(IPC_LogLine{TLog::Warn, Refusal(from, why)});
}
} // namespace

struct MainListenLoopTask::Pending {
    std::unique_ptr<IPC_Connection> connection;
    std::string from; // the connection's text, for the log
    ListenRegistration::Reader reader;
    Clock::time_point deadline;
};

MainListenLoopTask::MainListenLoopTask(const TString& listen, std::size_t maxClients)
    : m_listenText(listen), m_maxClients(maxClients)
{
}

MainListenLoopTask::~MainListenLoopTask() = default;

bool MainListenLoopTask::Cancel()
{
    ScopedLock lock(m_lock);
    // Cancelled before the server is shut down: whatever the shutdown makes fail (a connect-back or a lookup in
    // progress) is then known to be the cancellation's, not a failure of listen mode.
    const bool running = ComputeTask::Cancel();
    if (m_server)
        m_server->Shutdown();
    return running;
}

std::optional<TString> MainListenLoopTask::Failure() const
{
    std::lock_guard lock(m_failureMutex);
    return m_failure;
}

void MainListenLoopTask::ExecuteImpl()
{
    // Listen mode ends for good when it fails: nobody may wait on a server that no longer reads registrations
    // (its "-s" peer sees its connection close), and the failure is told, in the log and in the exit status.
    try {
        Listen();
    } catch (const QorvaneException& e) {
        Failed(e.GetConcatenatedMessages());
    } catch (const std::exception& e) {
        Failed(TString::fromUtf8(e.what(), -1));
    }

    {
        // No registrant is left waiting on a server that no longer reads registrations.
        ScopedLock lock(m_lock);
        if (m_server)
            m_server->Shutdown();
    }
    for (const RefCntPtr<MainDispatchTask>& task : m_tasks)
        task->WaitForCompletion(true, kClientWaitMs);
}

void MainListenLoopTask::Failed(const TString& what)
{
    if (WasCancelled())
        return; // a cancellation ends listen mode with whatever error it caused on its way
    LogMessage(TLog::Error, TString(u"Listen mode ended for a failure: ") + what);
    std::lock_guard lock(m_failureMutex);
    m_failure = what;
}

void MainListenLoopTask::Listen()
{
    m_listenDescriptor = IPC_ConnectionDescriptor::Parse(m_listenText.toStdString());
    const std::shared_ptr<IPC_ConnectionDescriptor> listen = IPC_ConnectionDescriptor::Parse(ListenTextFor(*m_listenDescriptor));
    {
        // Made under the lock, so that Cancel sees no server or a whole one; a task
        // cancelled already does not connect back at all.
        ScopedLock lock(m_lock);
        if (WasCancelled())
            return;
        IPC_ServerOptions options;
        options.deferConnectBack = true;
        m_server = IPC_Server::MakeServer(listen, false, m_listenDescriptor->isTCP(), m_listenDescriptor, nullptr, options);
    }
    // Outside the lock: Cancel shuts the server down, which ends a connect-back in progress.
    m_server->ConnectBack();
    LogMessage(TString(u"Listening for clients at ") + TString::fromStdString(m_server->GetDescriptor()->str()));

    // Registrants still pending when listening ends are closed on the way out, before the server: nobody
    // waits for them.
    std::vector<Pending> pending;
    for (;;) {
        // Waits for a registrant, for a pending one to send something, or for the nearest deadline.
        int wait = 0; // no limit
        std::vector<IPC_Connection*> watched;
        if (!pending.empty()) {
            const Clock::time_point nearest =
                std::min_element(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
                    return a.deadline < b.deadline;
                })->deadline;
            wait = int(std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count(), 1));
            for (const Pending& registrant : pending)
                watched.push_back(registrant.connection.get());
        }
        const IPC_Server::Activity activity = m_server->WaitForActivity(watched, wait);
        {
            ScopedLock lock(m_lock);
            if (WasCancelled())
                return;
        }
        if (activity == IPC_Server::Activity::Ended)
            return; // the "-s" peer closed its connection
        if (activity == IPC_Server::Activity::Connection)
            AcceptRegistrants(pending);
        ReadRegistrations(pending);
    }
}

void MainListenLoopTask::AcceptRegistrants(std::vector<Pending>& pending)
{
    // Only what is queued, and a bounded number at a time: after a peer that is refused,
    // waiting for the next, or taking a flood without end, would hold up the registrations
    // pending. Accepted outside the lock, so that Cancel never waits behind an accept;
    // Cancel shuts the server down, which ends the accept with an error.
    for (std::size_t taken = 0; taken < kMaxPending; ++taken) {
        std::unique_ptr<IPC_Connection> connection = m_server->TryAccept();
        if (!connection)
            return;
        if (pending.size() >= kMaxPending) {
            Log(m_pushedOut.Failure(Refusal(pending.front().from, "given up to make room for a newer registrant")));
            pending.erase(pending.begin());
        } else
            Log(m_pushedOut.Success());
        const std::string from = connection->GetDescriptor();
        pending.push_back(Pending{std::move(connection), from, ListenRegistration::Reader(),
                                  Clock::now() + ListenRegistration::kDeadline});
    }
}

void MainListenLoopTask::ReadRegistrations(std::vector<Pending>& pending)
{
    const Clock::time_point now = Clock::now();
    std::erase_if(pending, [&](Pending& registrant) {
        try {
            if (registrant.reader.ReadAvailable(*registrant.connection)) {
                Log(m_gone.Success());
                Register(registrant.reader.Text(), registrant.from);
                return true; // its connection is closed here
            }
            if (now >= registrant.deadline)
                throw ListenRegistration::TooSlow(ListenRegistration::kDeadline);
            return false;
        } catch (const ListenRegistration::Gone& e) {
            Log(m_gone.Failure(Refusal(registrant.from, e.what())));
            return true;
        } catch (const std::exception& e) {
            LogRefusal(registrant.from, e.what());
            return true;
        }
    });
}

void MainListenLoopTask::Register(const TString& callback, const std::string& from)
{
    try {
        const std::shared_ptr<IPC_ConnectionDescriptor> descriptor = IPC_ConnectionDescriptor::Parse(callback.toStdString());
        ListenRegistration::CheckCallback(*descriptor, *m_listenDescriptor);
    } catch (const std::exception& e) {
        LogRefusal(from, e.what());
        return;
    }

    // Finished clients are let go, so that the list holds only those being served.
    std::erase_if(m_tasks, [](const RefCntPtr<MainDispatchTask>& task) { return task->IsFinished(); });
    if (m_tasks.size() >= m_maxClients) {
        LogMessage(TLog::Warn, TFormat(u"Listen mode: refused the client at %1: %2 clients are served already",
                                       callback, static_cast<qulonglong>(m_maxClients)));
        return;
    }
    const RefCntPtr<MainDispatchTask> task = makeRefCnt<MainDispatchTask>(callback);
    try {
        task->ScheduleExecution(true);
    } catch (const std::exception& e) {
        // Such as no thread to be had: that client is not served, and listening goes on.
        LogMessage(TLog::Warn, TFormat(u"Listen mode: refused the client at %1: %2", callback, TString::fromUtf8(e.what(), -1)));
        return;
    }
    m_tasks.push_back(task);
    LogMessage(TString(u"Listen mode: serving the client at ") + callback);
}
