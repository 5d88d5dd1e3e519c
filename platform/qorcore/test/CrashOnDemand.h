#pragma once
// Ways to crash that the optimiser cannot remove, for the crash handler's tests.

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace CrashOnDemand {

inline volatile int* volatile nowhere = nullptr;
inline volatile int never = -1;

[[noreturn]] inline void NullWrite()
{
    *nowhere = 1;
    std::abort();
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
