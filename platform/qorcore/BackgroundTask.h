#pragma once
// Tasks of the platform's task system. A ComputeTask is one piece of work with its own
// cancellation and error record; a BackgroundTask runs it away from the caller.
//
// A task takes over what its creator's thread works with: the cancel event that
// AsyncTask::Cancel::Get gives there, and the process and session contexts of that
// thread's context. While the task runs, its thread sees the same (a thread context of
// its own carrying them), so that work it starts is cancelled together with it.
//
// An exception that escapes the task's work is logged at error severity and kept; it
// never ends the process and is never lost (CheckExceptions rethrows it).

#include "qorcore/AsyncTaskCancel.h"
#include "qorcore/ProcessContext.h"
#include "qorcore/SessionContext.h"
#include "qorsys/RefCount.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

class ComputeTask : public RefCntObject {
public:
    ComputeTask();
    ~ComputeTask() override;

    // Runs the work on the calling thread, once; later calls do nothing.
    virtual void Execute();
    // Marks the task cancelled and signals its cancel event. True when the task had
    // not finished yet.
    virtual bool Cancel();
    // Whether a task that is cancelled may be left to end on its own.
    virtual bool ShouldOrphanOnCancel() const { return true; }
    // Rethrows what escaped the work, if anything.
    virtual void CheckExceptions();
    // As above; with `clear`, the kept exception is dropped afterwards.
    virtual void CheckExceptions(bool clear);

    bool WasCancelled() const { return m_cancelled.load(); }
    bool IsFinished() const;
    // The cancel event the task was created under (null: none).
    const RefCntPtr<AsyncTask::CancelEvent>& GetCancelEvent() const { return m_cancelEvent; }

protected:
    virtual void ExecuteImpl() = 0;
    // Blocks until the task has finished or `timeout` passed; true when it finished.
    bool WaitFinished(std::chrono::milliseconds timeout) const;

private:
    RefCntPtr<AsyncTask::CancelEvent> m_cancelEvent;
    RefCntPtr<ProcessContext> m_processContext;
    RefCntPtr<SessionContext> m_sessionContext;
    bool m_hadThreadContext = false;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_started{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_finishedChanged;
    bool m_finished = false;
    std::exception_ptr m_exception;
};

class BackgroundTask : public ComputeTask {
public:
    // Starts the task. With `ownThread` it runs on a thread of its own, for work that
    // waits for long (a peer, a connection) and must not hold a worker of the shared
    // pool; otherwise on the pool (InitializeAsyncTask). The task keeps itself alive
    // until it has run. Throws a logic exception when the pool is not running.
    void ScheduleExecution(bool ownThread);
    // Waits up to `milliseconds` for the task to finish; true when it did. When the
    // time runs out a task is left running if `leaveRunning` is set, else cancelled.
    bool WaitForCompletion(bool leaveRunning, int milliseconds);
};

namespace BackgroundTasks {

// How many tasks scheduled on threads of their own have not finished yet.
int RunningCount();
// Cancels every task running on a thread of its own and waits up to `timeout` for
// them to finish; returns how many are still running then (they are left to end on
// their own).
int CancelAndWait(std::chrono::milliseconds timeout);

} // namespace BackgroundTasks
