#include "qorcore/TerminateHandling.h"

#include <atomic>

namespace TerminateHandling {

namespace {
std::atomic<bool> g_shutdown{false};
}

void SignalShutdown()
{
    g_shutdown.store(true);
}

bool IsShutdownSignaled()
{
    return g_shutdown.load();
}

} // namespace TerminateHandling
