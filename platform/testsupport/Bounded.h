#pragma once
// A bound of its own for a check whose regression would be a hang (a loop that never ends,
// a wait that is never woken): the check runs on a thread of its own, and when it has not
// returned within the bound, the test fails at once with a message naming what did not end,
// instead of running into the test runner's time-out. A thread that hangs cannot be stopped,
// so the process then ends.

#include "testsupport/Sanitizers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace qortest {

// Standard output as the process started, before any test captured it: a hang is reported
// there, for the hanging check may have left a capture running.
inline const int g_startingStdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);

// `file` and `line` default to the caller's place.
template <typename Check>
void FinishesWithin(std::chrono::seconds bound, const std::string& what, Check&& check,
                    const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    const std::chrono::seconds limit = bound * kSanitizerTimeScale;
    std::packaged_task<void()> task(std::forward<Check>(check));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : what;
        const std::string report = std::string(file) + ":" + std::to_string(line) +
                                   ": Failure\n" + what + " did not end within " + std::to_string(limit.count()) +
                                   " s\n[  FAILED  ] " + name + " (hangs)\n";
        std::fflush(nullptr);
        if (::write(g_startingStdout >= 0 ? g_startingStdout : STDOUT_FILENO, report.data(), report.size()) < 0)
            std::perror("reporting a hang");
        std::_Exit(1);
    }
    runner.join();
    done.get(); // an exception of the check is the test's
}

} // namespace qortest
