/*
 * Tests cancel events, the cancel event installed for a thread or the process, and background
 * tasks from creation to shutdown. Work is passed as a function to FunctionTask, scheduled with
 * true for a thread of its own or false for the worker pool, and awaited before the test reads
 * what it wrote. Pool tests need InitializeAsyncTask first and DeinitializeAsyncTask last. The
 * cancel event, thread context and log outlive a single test, so the fixture clears them.
 */
#include "qorcore/AsyncTaskCancel.h"
#include "qorcore/AsyncTaskSystem.h"
#include "qorcore/BackgroundTask.h"
#include "qorcore/IThreadContext.h"
#include "qorcore/LogImpl.h"
#include "qorcore/ThreadContext.h"
#include "qorcoreplatform/TLogger.h"
#include "testsupport/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A background task that runs a function.
class FunctionTask : public BackgroundTask {
public:
    explicit FunctionTask(std::function<void(FunctionTask&)> work) : m_work(std::move(work)) {}

protected:
    // The task passes itself, so that the function can poll WasCancelled().
    void ExecuteImpl() override { m_work(*this); }

private:
    std::function<void(FunctionTask&)> m_work;
};

// Spins until `condition` holds; fails the test after 5 s.
void WaitUntil(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        // A fatal assertion returns from this function only; the calling test goes on.
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "condition not met within 5 s";
        std::this_thread::sleep_for(1ms);
    }
}

} // namespace

TEST(CancelEvent, CallbacksRunWhenSignalledAndNeverAfterUnsubscribe)
{
    const auto event = makeRefCnt<AsyncTask::CancelEvent>();
    int calls = 0;
    const auto id = event->Subscribe([&] { ++calls; });
    EXPECT_EQ(calls, 0);
    event->Signal();
    EXPECT_EQ(calls, 1);
    event->Unsubscribe(id);
    // Signalled a second time with the callback removed: the count stays at 1.
    event->Signal();
    EXPECT_EQ(calls, 1);
    // Subscribing to an event that is signalled already runs the callback at once.
    event->Subscribe([&] { ++calls; });
    EXPECT_EQ(calls, 2);
}

TEST(CancelEvent, UnsubscribeWaitsForARunningCallback)
{
    const auto event = makeRefCnt<AsyncTask::CancelEvent>();
    std::atomic<bool> entered{false}, finished{false};
    const auto id = event->Subscribe([&] {
        entered = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    std::thread signaller([&] { event->Signal(); });
    // Unsubscribing must happen while the callback is running; the 100 ms sleep keeps it there. If
    // Unsubscribe returned without waiting, `finished` would still be false below.
    WaitUntil([&] { return entered.load(); });
    event->Unsubscribe(id);
    EXPECT_TRUE(finished); // what the callback touched may be destroyed now
    signaller.join();
}

TEST(CancelEvent, ASetterInstallsAnEventForItsThreadOnly)
{
    AsyncTask::Cancel::Create();
    const auto process = AsyncTask::Cancel::Get();
    const auto own = makeRefCnt<TCancelEvent>();
    {
        AsyncTask::Cancel::CancelEventSetter setter(own);
        EXPECT_EQ(AsyncTask::Cancel::Get().get(), own.get());
        // launch::async forces another thread, which must see the process's event. The get() waits
        // for it, so the check runs while the setter is still in place.
        std::async(std::launch::async, [&] { EXPECT_EQ(AsyncTask::Cancel::Get().get(), process.get()); }).get();
    }
    EXPECT_EQ(AsyncTask::Cancel::Get().get(), process.get());
    AsyncTask::Cancel::Set(nullptr);
}

class BackgroundTaskTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so the log is closed before its
        // temporary directory goes.
        LogImpl::Get().Close();
        AsyncTask::Cancel::Set(nullptr);
        // The slot is thread-local and tests share a thread, so a context left here would reach
        // the next test.
        IThreadContext::Set(nullptr);
    }
    qortest::TempDir dir;
};

TEST_F(BackgroundTaskTest, RunsOnItsOwnThreadWithItsCreatorsCancelEventAndSession)
{
    IThreadContext::Set(makeRefCnt<ThreadContext>());
    const auto session = makeRefCnt<SessionContext>();
    IThreadContext::Current().SetSessionContext(session);
    const auto event = makeRefCnt<TCancelEvent>();

    std::thread::id ranOn;
    RefCntPtr<TCancelEvent> seenEvent;
    SessionContext* seenSession = nullptr;
    RefCntPtr<FunctionTask> task;
    {
        // The setter is gone before the task is scheduled, so the task can only see this event if
        // it took it when it was created.
        AsyncTask::Cancel::CancelEventSetter setter(event);
        task = makeRefCnt<FunctionTask>([&](FunctionTask&) {
            ranOn = std::this_thread::get_id();
            seenEvent = AsyncTask::Cancel::Get();
            seenSession = &SessionContext::GetMutable();
        });
    }
    task->ScheduleExecution(true);
    ASSERT_TRUE(task->WaitForCompletion(true, 5000));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(seenEvent.get(), event.get());
    EXPECT_EQ(seenSession, session.get());
    EXPECT_EQ(IThreadContext::Current().GetSessionContext().get(), session.get()); // the creator's is untouched

    // The operands run from left to right: Cancel() returns false because the task has already
    // finished, yet it still signals the event and marks the task as cancelled.
    EXPECT_TRUE(task->Cancel() == false && event->IsSignaled() && task->WasCancelled());
}

TEST_F(BackgroundTaskTest, AnExceptionThatEscapesIsLoggedAndKept)
{
    const std::string log = dir / "tasks.txt";
    LogImpl::Get().InitializeLoggingChannels(TPath(log));
    const auto task = makeRefCnt<FunctionTask>([](FunctionTask&) { throw std::runtime_error("peer went away"); });
    task->ScheduleExecution(true);
    ASSERT_TRUE(task->WaitForCompletion(true, 5000));
    // The exception survives a plain check, so it is thrown again by the next call; that one
    // passes true and drops it, and the third finds nothing.
    EXPECT_THROW(task->CheckExceptions(), std::runtime_error);
    EXPECT_THROW(task->CheckExceptions(true), std::runtime_error); // and dropped
    EXPECT_NO_THROW(task->CheckExceptions());
    // Closed before the file is read, so that the error line has been written out.
    LogImpl::Get().Close();

    bool logged = false;
    for (const auto& line : qortest::ReadLines(log)) {
        // Each line of the log must be a JSON object of its own; parse throws on anything else and
        // fails the test.
        const auto event = nlohmann::json::parse(line);
        logged |= event["sev"] == "error" && event["v"] == "Background task failed: peer went away";
    }
    EXPECT_TRUE(logged);
}

TEST_F(BackgroundTaskTest, WaitingIsBoundedAndMayCancel)
{
    AsyncTask::Cancel::Create();
    std::atomic<bool> release{false};
    const auto task = makeRefCnt<FunctionTask>([&](FunctionTask& self) {
        while (!self.WasCancelled() && !release)
            std::this_thread::sleep_for(1ms);
    });
    task->ScheduleExecution(true);
    const auto started = std::chrono::steady_clock::now();
    // The first argument decides what happens when time runs out: true leaves the task running,
    // false cancels it. Both calls return false, since the task has not finished within 50 ms.
    EXPECT_FALSE(task->WaitForCompletion(true, 50)); // left running
    EXPECT_FALSE(task->WasCancelled());
    // The limit is 5 ms below the 50 ms asked for, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 45ms);
    EXPECT_FALSE(task->WaitForCompletion(false, 50)); // cancelled when the time runs out
    EXPECT_TRUE(task->WasCancelled());
    EXPECT_TRUE(task->WaitForCompletion(true, 5000));
}

TEST_F(BackgroundTaskTest, ShutdownCancelsTasksAndWaitsAtMostItsLimit)
{
    InitializeAsyncTask(2);
    std::atomic<bool> release{false};
    const auto cooperative = makeRefCnt<FunctionTask>([](FunctionTask& self) {
        while (!self.WasCancelled())
            std::this_thread::sleep_for(1ms);
    });
    // Ignores cancellation and ends only through `release`, so it must outlast the shutdown's
    // limit.
    const auto stubborn = makeRefCnt<FunctionTask>([&](FunctionTask&) {
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    cooperative->ScheduleExecution(true);
    stubborn->ScheduleExecution(true);
    EXPECT_EQ(BackgroundTasks::RunningCount(), 2);

    // Two tasks count as running straight after scheduling, whether or not their threads have got
    // going yet.
    const auto started = std::chrono::steady_clock::now();
    // Returns how many tasks are still running after the limit: the cooperative one ends, the
    // stubborn one remains, so 1.
    EXPECT_EQ(BackgroundTasks::CancelAndWait(300ms), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(cooperative->IsFinished());
    release = true;
    // The stubborn task reads `release` from this stack frame, so the test may not return before
    // it has ended.
    WaitUntil([] { return BackgroundTasks::RunningCount() == 0; });
    DeinitializeAsyncTask();
}

TEST_F(BackgroundTaskTest, PoolTasksRunOnceOnTheWorkers)
{
    InitializeAsyncTask(2);
    std::atomic<int> runs{0};
    const auto task = makeRefCnt<FunctionTask>([&](FunctionTask&) { ++runs; });
    task->ScheduleExecution(false);
    ASSERT_TRUE(task->WaitForCompletion(true, 5000));
    // Run directly on this thread after the pool has finished it; `runs` must stay at 1.
    task->Execute(); // a second run does nothing
    EXPECT_EQ(runs, 1);
    DeinitializeAsyncTask();
}
