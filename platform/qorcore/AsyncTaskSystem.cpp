/*
 * Runs queued tasks on a fixed set of worker threads that share one queue, mutex and condition
 * variable. InitializeAsyncTask must come before Run, which queues a task and returns its future;
 * a worker takes the oldest task and runs it outside the lock. DeinitializeAsyncTask first deals
 * with background tasks, then lets the workers empty the queue and joins them, after which the
 * pool can be started again.
 */
#include "qorcore/AsyncTaskSystem.h"

#include "qorcore/BackgroundTask.h"
#include "qorcoreplatform/TLogger.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/StartupTrace.h"
#include "qorsys/TFormat.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::chrono::seconds kBackgroundTaskExitLimit(5);

struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::packaged_task<void()>> queue;
    std::vector<std::thread> workers;
    bool stopping = false;
};

Pool& State()
{
    static Pool* pool = new Pool; // a stop at process exit may still ask it
    return *pool;
}

void Work(Pool& pool)
{
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock lock(pool.mutex);
            pool.wake.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
            // The queue is tested rather than the stopping flag, so tasks accepted before a stop
            // still run and their futures become ready.
            if (pool.queue.empty())
                return; // stopping, and nothing left
            task = std::move(pool.queue.front());
            pool.queue.pop_front();
        }
        task(); // a task's exception is stored in its future
    }
}

} // namespace

void InitializeAsyncTask(int threads)
{
    Pool& pool = State();
    std::lock_guard lock(pool.mutex);
    // A second call while workers exist changes nothing, even with another thread count.
    if (!pool.workers.empty())
        return;
    // hardware_concurrency may return 0 when the number is unknown. With threads 0, a machine
    // reporting 8 gets 8 workers and one reporting 0 gets 1.
    int count = threads > 0 ? threads : int(std::thread::hardware_concurrency());
    if (count <= 0)
        count = 1;
    pool.stopping = false;
    for (int i = 0; i < count; ++i)
        pool.workers.emplace_back(Work, std::ref(pool));
    StartupTrace::Record("+ AsyncTask " + std::to_string(count) + " workers");
}

void DeinitializeAsyncTask()
{
    // Tasks on threads of their own may wait on peers for ever; they are cancelled and
    // given a bounded time, so that a process always gets to its exit.
    if (const int left = BackgroundTasks::CancelAndWait(kBackgroundTaskExitLimit))
        LogMessage(TLog::Warn, TFormat(u"%1 background task(s) still running at shutdown; not waiting for them", left));

    Pool& pool = State();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(pool.mutex);
        if (pool.workers.empty())
            return;
        pool.stopping = true;
        // Moving the threads out lets the joins below run without the lock, which the workers need
        // to drain the queue. It also makes a repeated call return early.
        workers = std::move(pool.workers);
        pool.workers.clear();
    }
    pool.wake.notify_all();
    for (std::thread& w : workers)
        w.join();
    StartupTrace::Record("- AsyncTask");
}

namespace AsyncTask {

bool IsRunning()
{
    Pool& pool = State();
    std::lock_guard lock(pool.mutex);
    return !pool.workers.empty() && !pool.stopping;
}

int WorkerCount()
{
    Pool& pool = State();
    std::lock_guard lock(pool.mutex);
    return int(pool.workers.size());
}

std::future<void> Run(std::function<void()> task)
{
    Pool& pool = State();
    std::packaged_task<void()> packaged(std::move(task));
    // Taken before the move below, which leaves packaged without a shared state.
    std::future<void> result = packaged.get_future();
    {
        std::lock_guard lock(pool.mutex);
        // Checked under the lock that a stop takes, so a task is either refused here or queued
        // before the workers are told to stop.
        if (pool.workers.empty() || pool.stopping)
            ThrowLogicException(__FILE__, __LINE__, TString(u"Asynchronous task system is not running"));
        pool.queue.push_back(std::move(packaged));
    }
    pool.wake.notify_one();
    return result;
}

} // namespace AsyncTask
