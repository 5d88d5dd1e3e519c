#include "qorcore/TerminateHandling.h"

#include "qorcore/CrashHandling.h"
#include "qorcoreplatform/TLogger.h"

#include <atomic>
#include <cstdlib>
#include <exception>

namespace TerminateHandling {

namespace {
std::atomic<bool> g_shutdown{false};
std::atomic<std::terminate_handler> g_previous{nullptr};
std::atomic<bool> g_hookInstalled{false};

[[noreturn]] void OnTerminate()
{
    CrashHandling::WriteDumpBeforeAbort();
    if (std::terminate_handler previous = g_previous.load())
        previous();
    std::abort();
}
} // namespace

void SignalShutdown()
{
    g_shutdown.store(true);
}

bool IsShutdownSignaled()
{
    return g_shutdown.load();
}

void qorvane_terminate()
{
    // What was logged just before the end is what explains it.
    LogFlushAndWait(1000);
    CrashHandling::WriteDump();
}

void InstallTerminateHook()
{
    if (g_hookInstalled.exchange(true))
        return;
    g_previous.store(std::set_terminate(&OnTerminate));
}

void RemoveTerminateHook()
{
    if (!g_hookInstalled.exchange(false))
        return;
    // Only when nobody replaced the hook since; otherwise theirs stays.
    if (std::get_terminate() == &OnTerminate)
        std::set_terminate(g_previous.load());
}

} // namespace TerminateHandling
