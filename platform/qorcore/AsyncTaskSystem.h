#pragma once
// The asynchronous-task system: a pool of worker threads that runs background tasks
// between InitializeAsyncTask and DeinitializeAsyncTask.

#include <functional>
#include <future>

// Starts the workers: `threads` of them, or one per hardware thread when 0. Starting
// a running system changes nothing.
void InitializeAsyncTask(int threads);
// Cancels the background tasks that run on threads of their own and waits at most 5 s
// for them (those still running are left to end on their own, with a warning); then
// lets the workers finish every task already queued and joins them. Safe when the
// system is not running.
void DeinitializeAsyncTask();

namespace AsyncTask {

bool IsRunning();
int WorkerCount();
// Queues `task`; the future reports its end or rethrows what it threw. Throws a
// logic exception when the system is not running.
std::future<void> Run(std::function<void()> task);

} // namespace AsyncTask
