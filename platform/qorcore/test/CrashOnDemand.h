#pragma once
// Ways to crash that the optimiser cannot remove, for the crash handler's tests.

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace CrashOnDemand {

inline volatile int* volatile nowhere = nullptr;
inline volatile int never = -1;
inline volatile int zero = 0;
inline volatile int one = 1;

// The faults are the processor's, not a sanitizer's: under the undefined-behaviour checks
// the write or the division would stop the process first, and under ThreadSanitizer the
// fault would come from its shadow memory instead of from this instruction.
#define QOR_DELIBERATE_FAULT __attribute__((noinline, no_sanitize("thread", "undefined")))

[[noreturn]] QOR_DELIBERATE_FAULT inline void NullWrite()
{
    *nowhere = 1;
    std::abort();
}

QOR_DELIBERATE_FAULT inline void DivideByZero()
{
    zero = one / zero;
}

// Recurses until the stack is exhausted. Every level keeps its frame: the result of the
// call is used after it returns, so the recursion cannot become a loop.
__attribute__((noinline)) inline int Recurse(int depth)
{
    volatile char frame[512];
    frame[0] = char(depth);
    if (depth == never)
        return 0;
    return Recurse(depth + 1) + frame[0];
}

// Starts `count` threads that wait for each other and then all write to null at once.
inline void ThreadsFaultAtOnce(int count)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < count) {
            }
            NullWrite();
        });
    for (auto& t : threads)
        t.join();
}

} // namespace CrashOnDemand
