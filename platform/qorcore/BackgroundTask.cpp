/*
 * Runs a piece of work away from its creator while keeping that creator's cancel event and
 * contexts, which the constructor captures and Execute puts in place around ExecuteImpl.
 * ScheduleExecution hands the task to the shared pool or to a detached thread; only detached tasks
 * enter the registry, which RunningCount and CancelAndWait read. Each task guards its end state
 * with its own mutex, while the registry has a separate one.
 */
#include "qorcore/BackgroundTask.h"

#include "qorcore/AsyncTaskSystem.h"
#include "qorcore/IThreadContext.h"
#include "qorcore/ThreadContext.h"
#include "qorcoreplatform/TLogger.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace {

// Tasks running on threads of their own, so that the task system can wait for them.
struct OwnThreadTasks {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<const ComputeTask*, RefCntPtr<BackgroundTask>> running;
};

OwnThreadTasks& Registry()
{
    static OwnThreadTasks* registry = new OwnThreadTasks; // threads may still finish during exit
    return *registry;
}

void LogEscaped(const std::exception_ptr& escaped)
{
    try {
        std::rethrow_exception(escaped);
    } catch (const QorvaneException& e) {
        LogMessage(TLog::Error, TFormat(u"Background task failed: %1", e.CollateMessagesForLog()), e.GetErrorInfo());
    } catch (const std::exception& e) {
        LogMessage(TLog::Error, TFormat(u"Background task failed: %1", TString::fromUtf8(e.what(), -1)));
    } catch (...) {
        LogMessage(TLog::Error, TString(u"Background task failed with an exception of unknown type"));
    }
}

} // namespace

// Captures on the constructing thread, so a task must be created where the wanted cancel event and
// contexts are current, not merely scheduled there.
ComputeTask::ComputeTask() : m_cancelEvent(AsyncTask::Cancel::Get())
{
    if (IThreadContext* context = QorvaneTls::GetThreadContext()) {
        m_hadThreadContext = true;
        m_processContext = context->GetProcessContext();
        m_sessionContext = context->GetSessionContext();
    }
}

ComputeTask::~ComputeTask() = default;

void ComputeTask::Execute()
{
    // The atomic exchange lets one caller through even when two race; the loser returns at once,
    // possibly before the work has finished.
    if (m_started.exchange(true))
        return;

    RefCntPtr<IThreadContext> previous;
    if (m_hadThreadContext) {
        RefCntPtr<IThreadContext> context = makeRefCnt<ThreadContext>();
        context->SetProcessContext(m_processContext);
        context->SetSessionContext(m_sessionContext);
        previous = IThreadContext::Set(context);
    }

    std::exception_ptr escaped;
    {
        AsyncTask::Cancel::CancelEventSetter cancelEvent(m_cancelEvent);
        try {
            ExecuteImpl();
        } catch (...) {
            escaped = std::current_exception();
        }
    }
    // Logged while the task's thread context is still installed, and before waiters can see the
    // task as finished.
    if (escaped)
        LogEscaped(escaped);

    if (m_hadThreadContext) {
        IThreadContext::CleanupThread();
        IThreadContext::Set(previous);
    }

    {
        // Exception and flag change under one lock, after the thread's old context is back, so
        // whoever sees the task finished also finds its exception.
        std::lock_guard lock(m_mutex);
        m_exception = escaped;
        m_finished = true;
    }
    m_finishedChanged.notify_all();
}

bool ComputeTask::Cancel()
{
    m_cancelled.store(true);
    if (m_cancelEvent)
        m_cancelEvent->Signal();
    return !IsFinished();
}

void ComputeTask::CheckExceptions()
{
    CheckExceptions(false);
}

void ComputeTask::CheckExceptions(bool clear)
{
    std::exception_ptr escaped;
    {
        std::lock_guard lock(m_mutex);
        escaped = m_exception;
        if (clear)
            m_exception = nullptr;
    }
    // Rethrown from a local copy after the lock is released, so the caller's handlers may call
    // back into the task.
    if (escaped)
        std::rethrow_exception(escaped);
}

bool ComputeTask::IsFinished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

bool ComputeTask::WaitFinished(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_finishedChanged.wait_for(lock, timeout, [this] { return m_finished; });
}

void BackgroundTask::ScheduleExecution(bool ownThread)
{
    RefCntPtr<BackgroundTask> self(this);
    if (!ownThread) {
        AsyncTask::Run([self] { self->Execute(); });
        return;
    }
    OwnThreadTasks& registry = Registry();
    {
        // Registered before the thread starts; otherwise a quick task could erase its entry before
        // it was added, leaving it in the registry for good.
        std::lock_guard lock(registry.mutex);
        registry.running.emplace(this, self);
    }
    try {
        std::thread([self]() mutable {
            self->Execute();
            OwnThreadTasks& registry = Registry();
            {
                std::lock_guard lock(registry.mutex);
                registry.running.erase(self.get());
                // Released before waiters learn of it, so a task does not outlive their wait.
                self = nullptr;
            }
            registry.changed.notify_all();
        }).detach();
    } catch (...) {
        // No thread exists to remove the entry, so it is taken back here before the error reaches
        // the caller.
        std::lock_guard lock(registry.mutex);
        registry.running.erase(this);
        throw;
    }
}

bool BackgroundTask::WaitForCompletion(bool leaveRunning, int milliseconds)
{
    // A negative time counts as 0: -5 only checks whether the task has finished already.
    const bool finished = WaitFinished(std::chrono::milliseconds(std::max(milliseconds, 0)));
    if (!finished && !leaveRunning)
        Cancel();
    return finished;
}

namespace BackgroundTasks {

int RunningCount()
{
    OwnThreadTasks& registry = Registry();
    std::lock_guard lock(registry.mutex);
    return int(registry.running.size());
}

int CancelAndWait(std::chrono::milliseconds timeout)
{
    OwnThreadTasks& registry = Registry();
    std::vector<RefCntPtr<BackgroundTask>> tasks;
    {
        std::lock_guard lock(registry.mutex);
        for (const auto& [key, task] : registry.running)
            tasks.push_back(task);
    }
    // Cancelled from a snapshot without holding the registry mutex, which ending tasks need to
    // remove themselves.
    for (const RefCntPtr<BackgroundTask>& task : tasks)
        task->Cancel();
    tasks.clear(); // a finished task must not wait for us to be released

    std::unique_lock lock(registry.mutex);
    // Waits for the whole registry, including tasks added after the snapshot, which were not
    // cancelled. If three run and two end in time, the result is 1.
    registry.changed.wait_for(lock, timeout, [&] { return registry.running.empty(); });
    return int(registry.running.size());
}

} // namespace BackgroundTasks
