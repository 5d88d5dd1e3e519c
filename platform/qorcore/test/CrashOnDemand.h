#pragma once
// Ways to crash that the optimiser cannot remove, for the crash handler's tests.

#include <cstdlib>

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

} // namespace CrashOnDemand
