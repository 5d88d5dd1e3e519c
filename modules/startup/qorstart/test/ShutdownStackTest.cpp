/*
 * Checks TStartup's shutdown stack by what a forked child leaves behind: its exit status, a trace
 * file and a log. A test body registers callbacks, mostly made by Mark, which append text to the
 * trace when they run; the body then calls Stop, or returns and lets normal exit unwind the stack.
 * RunInChild gathers the results in the parent, where the expectations are evaluated, so a child
 * that aborts is a result to compare and not the end of the test run.
 */
#include "startup/TStartup.h"

#include "qorcore/AsyncTaskCancel.h"
#include "qorcore/LogImpl.h"
#include "qorsys/QorErrorsError.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace {

// Each case runs in a child process: the shutdown stack is process-wide, and some
// cases must end the process.
struct ChildResult {
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string trace;
    std::string log;
};

// The paths are fixed before the fork, so both processes use the same files. The child leaves
// through std::exit, which does not destroy this function's locals, so its copy of dir cleans
// nothing up and the parent can still read the files after waitpid.
ChildResult RunInChild(const std::function<void(const std::string& trace)>& body)
{
    qortest::TempDir dir;
    const std::string trace = dir / "trace.txt";
    const std::string log = dir / "log.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        LogImpl::Get().InitializeLoggingChannels(TPath(log));
        body(trace);
        std::exit(0); // normal exit: statics are destroyed
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult r;
    r.exited = WIFEXITED(status);
    // A child killed by a signal keeps code -1 and gets the signal number; one that exits has
    // signal 0, so the two endings cannot be confused.
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.trace = qortest::ReadFile(trace);
    r.log = qortest::ReadFile(log);
    return r;
}

// The closure holds its own copy of the path but only the pointer to text, so text must outlive
// it, as string literals do. Each call opens, appends and closes the file, so the mark survives an
// abort that follows.
std::function<void()> Mark(const std::string& trace, const char* text)
{
    return [trace, text] { std::ofstream(trace, std::ios::app) << text; };
}

size_t Count(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    // Moving on by one character also counts overlapping matches: "aa" is found twice in "aaa".
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        ++n;
    return n;
}

} // namespace

TEST(ShutdownStack, StopSequenceTable)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> body;
        const char* trace;
    };
    const Case cases[] = {
        {"nothing registered", [](const std::string&) { TStartup::Stop(); }, ""},
        {"newest first",
         [](const std::string& t) {
             TStartup::RegisterShutdown(u"StopA", Mark(t, "A"));
             TStartup::RegisterShutdown(u"StopB", Mark(t, "B"));
             TStartup::RegisterShutdown(u"StopC", Mark(t, "C"));
             TStartup::Stop();
         },
         "CBA"},
        {"duplicate name dropped",
         [](const std::string& t) {
             TStartup::RegisterShutdown(u"StopICU", Mark(t, "1"));
             // Dropped because the name is already on the stack: the first callback stays, so Stop
             // runs 3, then 1.
             TStartup::RegisterShutdown(u"StopICU", Mark(t, "2"));
             TStartup::RegisterShutdown(u"stopicu", Mark(t, "3")); // letter case counts
             TStartup::Stop();
         },
         "31"},
        {"disabled registration keeps earlier callbacks",
         [](const std::string& t) {
             TStartup::RegisterShutdown(u"StopA", Mark(t, "A"));
             TStartup::DisableShutdownRegistration();
             TStartup::RegisterShutdown(u"StopB", Mark(t, "B"));
             TStartup::Stop();
         },
         "A"},
        {"stop twice",
         [](const std::string& t) {
             TStartup::RegisterShutdown(u"StopA", Mark(t, "A"));
             TStartup::Stop();
             TStartup::Stop();
         },
         "A"},
        {"unwound at normal exit",
         [](const std::string& t) {
             TStartup::RegisterShutdown(u"StopA", Mark(t, "A"));
             TStartup::RegisterShutdown(u"StopB", Mark(t, "B"));
         },
         "BA"},
        {"registered again after stop",
         [](const std::string& t) {
             TStartup::RegisterShutdown(u"StopA", Mark(t, "A"));
             TStartup::Stop();
             // Stop has freed the name, so this is no duplicate; without a second Stop, normal
             // exit runs it and adds the "a".
             TStartup::RegisterShutdown(u"StopA", Mark(t, "a"));
         },
         "Aa"},
    };
    for (const auto& c : cases) {
        const ChildResult r = RunInChild(c.body);
        EXPECT_TRUE(r.exited && r.code == 0) << c.name;
        EXPECT_EQ(r.trace, c.trace) << c.name;
        // Each callback here writes one letter, so the trace length is the number of callbacks
        // run: "CBA" needs three log lines.
        EXPECT_EQ(Count(r.log, "ShutdownStack - Invoking callback"), std::string(c.trace).size()) << c.name;
    }
}

// At normal exit the stack is unwound while what its callbacks use still exists: the
// metrics step's stop deletes the monitor and the client that function-local owners
// hold, which exit would otherwise destroy first.
TEST(ShutdownStack, RealStepsAreUnwoundCleanlyAtNormalExit)
{
    const ChildResult r = RunInChild([](const std::string& t) {
        char program[] = "prog";
        char* argv[] = {program};
        // Started first, so it must be stopped last: the log has to show StopLast, StopMetrics,
        // StopCancelMgr.
        TStartup::StartCancelMgr();
        TStartup::StartMetrics(1, argv, nullptr);
        TStartup::RegisterShutdown(u"StopLast", Mark(t, "last"));
    }); // never stopped: exit unwinds the stack
    EXPECT_TRUE(r.exited && r.code == 0) << "signal " << r.signal;
    EXPECT_EQ(r.trace, "last");
    const auto last = r.log.find("function 'StopLast'");
    const auto metrics = r.log.find("function 'StopMetrics'");
    const auto cancel = r.log.find("function 'StopCancelMgr'");
    ASSERT_NE(metrics, std::string::npos);
    ASSERT_NE(cancel, std::string::npos);
    // A missing StopLast line fails here too: npos is the largest value and cannot be less than
    // metrics.
    EXPECT_LT(last, metrics);
    EXPECT_LT(metrics, cancel);
    EXPECT_NE(r.log.find("MetricsManager flushed"), std::string::npos) << "the metrics stop did not finish";
}

TEST(ShutdownStack, InvokingLinesNameEachCallbackInOrder)
{
    const ChildResult r = RunInChild([](const std::string& t) {
        TStartup::RegisterShutdown(u"StopICU", Mark(t, "I"));
        TStartup::RegisterShutdown(u"StopLogging", Mark(t, "L"));
        TStartup::Stop();
    });
    const auto logging = r.log.find("ShutdownStack - Invoking callback registered by function 'StopLogging'");
    const auto icu = r.log.find("ShutdownStack - Invoking callback registered by function 'StopICU'");
    ASSERT_NE(logging, std::string::npos);
    // Needed before the comparison: a missing line gives npos, which is greater than a found
    // position, so the order check would pass.
    ASSERT_NE(icu, std::string::npos);
    EXPECT_LT(logging, icu);
}

TEST(ShutdownStack, ThrowingCallbackLogsAndEndsTheProcess)
{
    const ChildResult std = RunInChild([](const std::string& t) {
        TStartup::RegisterShutdown(u"StopA", Mark(t, "A"));
        // Newest, so it runs first and throws before StopA has its turn.
        TStartup::RegisterShutdown(u"StopBoom", [] { throw std::runtime_error("disk gone"); });
        TStartup::Stop();
        Mark(t, "returned")();
    });
    EXPECT_EQ(std.signal, SIGABRT);
    EXPECT_EQ(std.trace, ""); // neither the callbacks below it nor the code after Stop ran
    EXPECT_NE(std.log.find("ShutdownStack - Caught std::exception when running callback for function 'StopBoom'"), std::string::npos);
    EXPECT_NE(std.log.find("ShutdownStack - Exception message: disk gone"), std::string::npos);

    const ChildResult qor = RunInChild([](const std::string&) {
        TStartup::RegisterShutdown(u"StopPool", [] {
            throw QorvaneException(u"pool missing", QorErrorsError::LogicAssert_0x00BF554A());
        });
    }); // unwound at exit
    EXPECT_EQ(qor.signal, SIGABRT);
    EXPECT_NE(qor.log.find("ShutdownStack - Caught QorvaneException when running callback for function 'StopPool'"), std::string::npos);
    EXPECT_NE(qor.log.find("ShutdownStack - Error name: LogicException_LogicAssert_0x00BF554A"), std::string::npos);
    EXPECT_NE(qor.log.find("ShutdownStack - Exception message: pool missing"), std::string::npos);

    const ChildResult unknown = RunInChild([](const std::string&) {
        // An int matches neither exception type, so the log can give the function name but no
        // message.
        TStartup::RegisterShutdown(u"StopOdd", [] { throw 42; });
        TStartup::Stop();
    });
    EXPECT_EQ(unknown.signal, SIGABRT);
    EXPECT_NE(unknown.log.find("ShutdownStack - Caught unknown exception when running callback for function 'StopOdd'"), std::string::npos);
}

TEST(CancelManager, StartAndStop)
{
    const ChildResult r = RunInChild([](const std::string& t) {
        TStartup::StartCancelMgr();
        // Each half adds its mark only when its condition holds, so the full text shows that the
        // manager existed before Stop and was gone after it.
        if (AsyncTask::Cancel::Get() && !AsyncTask::Cancel::IsCancelled())
            Mark(t, "started")();
        TStartup::Stop();
        if (!AsyncTask::Cancel::Get())
            Mark(t, ",stopped")();
    });
    EXPECT_EQ(r.trace, "started,stopped");
    EXPECT_NE(r.log.find("'StopCancelMgr'"), std::string::npos);
}
