#include "MainListenLoopTask.h"

#include "ListenRegistration.h"
#include "MainDispatchLoop.h"

#include "qorcoreplatform/TLogger.h"
#include "qorsys/TFormat.h"

#include "IPC_Connection.h"
#include "IPC_ConnectionDescriptor.h"
#include "IPC_Server.h"

#include <algorithm>

namespace {
// How long the task waits for each of its clients once listening has ended.
constexpr int kClientWaitMs = 2500;
} // namespace

MainListenLoopTask::MainListenLoopTask(const TString& listen, std::size_t maxClients)
    : m_listenText(listen), m_maxClients(maxClients)
{
}

MainListenLoopTask::~MainListenLoopTask() = default;

bool MainListenLoopTask::Cancel()
{
    ScopedLock lock(m_lock);
    if (m_server)
        m_server->Shutdown();
    return ComputeTask::Cancel();
}

void MainListenLoopTask::ExecuteImpl()
{
    m_listenDescriptor = IPC_ConnectionDescriptor::Parse(m_listenText.toStdString());
    const std::shared_ptr<IPC_ConnectionDescriptor> listen = IPC_ConnectionDescriptor::Parse(ListenTextFor(*m_listenDescriptor));
    {
        // Made under the lock, so that Cancel sees no server or a whole one; a task
        // cancelled already does not connect back at all.
        ScopedLock lock(m_lock);
        if (WasCancelled())
            return;
        m_server = IPC_Server::MakeServer(listen, false, m_listenDescriptor->isTCP(), m_listenDescriptor, nullptr);
    }
    LogMessage(TString(u"Listening for clients at ") + TString::fromStdString(m_server->GetDescriptor()->str()));

    while (m_server->WaitForConnection()) {
        {
            ScopedLock lock(m_lock);
            if (WasCancelled())
                break;
        }
        // Accepted outside the lock: Cancel must never wait behind an accept, which a
        // peer that is refused and leaves could keep waiting. Cancel shuts the server
        // down, which ends the accept with an error.
        std::unique_ptr<IPC_Connection> connection;
        try {
            connection = m_server->Accept();
        } catch (const std::exception&) {
            if (WasCancelled())
                break;
            throw;
        }
        Register(*connection);
    } // the registrant's connection is closed here

    {
        // No registrant is left waiting on a server that no longer reads registrations.
        ScopedLock lock(m_lock);
        m_server->Shutdown();
    }
    for (const RefCntPtr<MainDispatchTask>& task : m_tasks)
        task->WaitForCompletion(true, kClientWaitMs);
}

void MainListenLoopTask::Register(IPC_Connection& connection)
{
    TString callback;
    try {
        callback = ListenRegistration::Read(connection);
        const std::shared_ptr<IPC_ConnectionDescriptor> descriptor = IPC_ConnectionDescriptor::Parse(callback.toStdString());
        ListenRegistration::CheckCallback(*descriptor, *m_listenDescriptor);
    } catch (const std::exception& e) {
        LogMessage(TLog::Warn, TFormat(u"Listen mode: refused a registrant (%1): %2", TString::fromStdString(connection.GetDescriptor()),
                                       TString::fromUtf8(e.what(), -1)));
        return;
    }

    // Finished clients are let go, so that the list holds only those being served.
    std::erase_if(m_tasks, [](const RefCntPtr<MainDispatchTask>& task) { return task->IsFinished(); });
    if (m_tasks.size() >= m_maxClients) {
        LogMessage(TLog::Warn, TFormat(u"Listen mode: refused the client at %1: %2 clients are served already",
                                       callback, static_cast<qulonglong>(m_maxClients)));
        return;
    }
    LogMessage(TString(u"Listen mode: serving the client at ") + callback);
    const RefCntPtr<MainDispatchTask> task = makeRefCnt<MainDispatchTask>(callback);
    m_tasks.push_back(task);
    task->ScheduleExecution(true);
}
