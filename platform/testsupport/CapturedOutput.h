#pragma once
// What a call writes to standard output or standard error, captured while the call runs and
// only then. The capture ends however the call ends, so that gtest's own report of a failed
// check or an escaped exception reaches the console; checks belong after the call, on what
// it returned. When the call throws, or a check failed while it ran, what it wrote is passed
// on to the console as well, as the story of that failure.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace qortest {

struct Output {
    std::string out;
    std::string err;
};

template <typename Action>
Output OutputOf(Action&& action, bool out = true, bool err = true)
{
    const bool failedBefore = ::testing::Test::HasFailure();
    if (out)
        ::testing::internal::CaptureStdout();
    if (err)
        ::testing::internal::CaptureStderr();
    const auto end = [&] {
        Output captured;
        if (err)
            captured.err = ::testing::internal::GetCapturedStderr();
        if (out)
            captured.out = ::testing::internal::GetCapturedStdout();
        return captured;
    };
    const auto passOn = [](const Output& captured) {
        std::fputs(captured.out.c_str(), stdout);
        std::fputs(captured.err.c_str(), stderr);
    };
    try {
        std::forward<Action>(action)();
    } catch (...) {
        passOn(end());
        throw;
    }
    Output captured = end();
    if (!failedBefore && ::testing::Test::HasFailure())
        passOn(captured);
    return captured;
}

template <typename Action>
std::string StdoutOf(Action&& action)
{
    return OutputOf(std::forward<Action>(action), true, false).out;
}

template <typename Action>
std::string StderrOf(Action&& action)
{
    return OutputOf(std::forward<Action>(action), false, true).err;
}

} // namespace qortest
