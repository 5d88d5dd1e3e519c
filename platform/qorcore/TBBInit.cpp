/*
 * Keeps the thread count for parallel loops in one atomic number, where 0 means not set up.
 */
#include "qorcore/TBBInit.h"

#include "qorsys/StartupTrace.h"

#include <atomic>
#include <string>
#include <thread>

namespace {
std::atomic<int> g_concurrency{0};
}

void InitializeTBB(int threads)
{
    int count = threads > 0 ? threads : int(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the number is unknown.
    if (count <= 0)
        count = 1;
    int expected = 0;
    // The exchange succeeds just when the count is still 0, so of several concurrent calls one
    // sets it and records it.
    if (g_concurrency.compare_exchange_strong(expected, count))
        StartupTrace::Record("+ TBB " + std::to_string(count) + " threads");
}

void DeinitializeTBB()
{
    if (g_concurrency.exchange(0) != 0)
        StartupTrace::Record("- TBB");
}

namespace TBB {
int MaxConcurrency()
{
    const int count = g_concurrency.load();
    return count > 0 ? count : 1;
}
} // namespace TBB
