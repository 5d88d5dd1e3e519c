/*
 * Delays a random share of mutex acquisitions, counts them, and passes each call on to the real
 * lock, whose result it returns.
 */
#include "DelayedLocks.h"

#include <atomic>
#include <ctime>
#include <pthread.h>
#include <sched.h>

extern "C" int __real_pthread_mutex_lock(pthread_mutex_t* mutex);

namespace
{
std::atomic<bool> g_enabled{false};
std::atomic<uint64_t> g_delayed{0};

// A small generator per thread: no lock, no allocation, so that it can run inside any lock call.
uint32_t NextRandom()
{
    // Seeded from the address of the thread's own state; "| 1u" keeps the seed from being zero,
    // where the shifts would stay forever.
    thread_local uint32_t state = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state) >> 4) | 1u;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

void MaybeDelay()
{
    const uint32_t draw = NextRandom();
    // One draw in eight is delayed. Of those, one in eight (multiples of 64) sleeps and the rest
    // yield.
    if (draw % 8 != 0)
        return;
    g_delayed.fetch_add(1, std::memory_order_relaxed);
    if (draw % 64 == 0)
    {
        const timespec pause{0, static_cast<long>(1000 + (draw >> 8) % 50000)}; // 1 to 51 microseconds
        ::nanosleep(&pause, nullptr);
    }
    else
        ::sched_yield();
}
} // namespace

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (g_enabled.load(std::memory_order_relaxed))
        MaybeDelay();
    return __real_pthread_mutex_lock(mutex);
}

void DelayedLocks::SetEnabled(bool enabled)
{
    g_enabled.store(enabled);
}

uint64_t DelayedLocks::DelayedCount()
{
    return g_delayed.load();
}
