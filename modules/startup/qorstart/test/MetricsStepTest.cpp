/*
 * Checks the metrics step from its options through to the log: the diagnostic type, the client's
 * arguments, message severities, the call stack hook and the terminate handler. StartMetrics sets
 * up the client, the monitor and the MetricsManager singleton, whose own thread handles what
 * Report passes in. Results therefore can't be read straight after Report: a test calls
 * TStartup::Stop, which flushes that thread, or waits for the sent count to rise. The diagnostic
 * type and the sent count live in the singleton and carry over between tests, so the type is reset
 * and counts are compared with an earlier reading.
 */
#include "StepTestSupport.h"

#include "meterkit/MetricsManager.h"
#include "qorcore/MetricsClient.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <thread>

namespace {

// Lets literals fill the argv arrays below; the callee must not modify them.
char* Arg(const char* text)
{
    return const_cast<char*>(text);
}

// Starts at -1 so that a reported status of 0 can be told from a callback that never ran.
int g_callbackStatus = -1;
void Callback(int status)
{
    g_callbackStatus = status;
}

// Adds a known diagnostic type and a log opened by hand to the common fixture. Tests that need the
// log call StartLog before StartMetrics, so that the step's own lines are caught.
class MetricsTest : public StepTest {
protected:
    void SetUp() override
    {
        StepTest::SetUp();
        // The type would otherwise carry over from the test before.
        Metrics::MetricsManager::GetInstance().SetTLSDiagnosticType(0);
    }
    // Starts the process log at `severity` in the test's directory.
    std::string StartLog(TLog::Severity severity)
    {
        const std::string path = LogDir() + "/metrics.txt";
        LogImpl::Get().SetMinimalAcceptedSeverity(severity);
        LogImpl::Get().InitializeLoggingChannels(TPath(path));
        return path;
    }
};

} // namespace

// Type names are case-sensitive: "log" leaves the type at 0 and writes no "Setting" line, just
// like a missing option, though its text is still echoed in the first line.
TEST_F(MetricsTest, DiagnosticTypeTable)
{
    struct Case {
        const char16_t* type; // null: option not given
        int expected;         // the manager's type; 0: left unset
        const char* line;     // the "Setting" line, if any
    };
    const Case cases[] = {
        {u"Log", 2, "Setting MetricsManager::TLSDiagnosticType=Log"},
        {u"LogCallStack", 3, "Setting MetricsManager::TLSDiagnosticType=LogCallStack"},
        {u"LogicAssert", 1, "Setting MetricsManager::TLSDiagnosticType=LogicAssert"},
        {u"log", 0, nullptr},
        {nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        const std::string type = c.type ? TString(c.type).toStdString() : "";
        std::map<TString, TString> options;
        if (c.type)
            options[u"MetricsDiagnosticsType"] = TString(c.type);
        SetOptions(options);
        // Repeated for each case, since the fixture resets the type only once per test. Without it
        // the "log" case would still find the 1 set by "LogicAssert".
        Metrics::MetricsManager::GetInstance().SetTLSDiagnosticType(0);
        const std::string log = StartLog(TLog::Info);
        char* argv[] = {Arg("prog")};
        TStartup::StartMetrics(1, argv, &Callback);
        EXPECT_EQ(Metrics::MetricsManager::GetInstance().GetTLSDiagnosticType(), c.expected) << type;
        // The log is closed before the stop, so that shutdown messages can't get into the exact
        // list compared below.
        LogImpl::Get().Close();
        TStartup::Stop();

        std::vector<std::string> messages = LogMessages(log);
        std::vector<std::string> expected = {"StartMetrics MetricsDiagnosticType=" + type};
        if (c.line)
            expected.push_back(c.line);
        expected.push_back("StartMetrics starting MetricsMonitor.");
        EXPECT_EQ(messages, expected) << type;
        // All cases share one file name. Removing the file keeps one case's lines out of the next
        // comparison.
        std::filesystem::remove(log);
    }
}

TEST_F(MetricsTest, ClientTakesTheArgumentsAfterTheProgramName)
{
    SetOptions({});
    char* one[] = {Arg("prog")};
    // The program name is dropped: one entry in argv gives no arguments, three give the last two.
    TStartup::InitializeMetricsClient(1, one, &Callback);
    ASSERT_TRUE(TStartup::GetMetricsClient());
    EXPECT_TRUE(TStartup::GetMetricsClient()->GetArguments().empty());
    EXPECT_TRUE(TStartup::GetMetricsClient()->IsOpen());
    EXPECT_EQ(g_callbackStatus, 0);

    char* three[] = {Arg("prog"), Arg("-DA=1"), Arg("-DB")};
    // Called again without a reset in between; the new client takes the place of the first.
    TStartup::InitializeMetricsClient(3, three, &Callback);
    EXPECT_EQ(TStartup::GetMetricsClient()->GetArguments(), (std::vector<std::string>{"-DA=1", "-DB"}));

    TStartup::ResetMetricsClient();
    EXPECT_FALSE(TStartup::GetMetricsClient());
    TStartup::ResetMetricsClient(); // no client: nothing to do
    TStartup::StopMetrics();        // the stop without a client does not fail either
}

TEST_F(MetricsTest, LibraryMessagesReachTheLogWithTheirSeverities)
{
    SetOptions({});
    const std::string log = StartLog(TLog::Trace);
    char* argv[] = {Arg("prog")};
    TStartup::StartMetrics(1, argv, &Callback);
    auto& manager = Metrics::MetricsManager::GetInstance();
    ASSERT_TRUE(Metrics::MetricsManager::IsEnabled());

    // Set after the start, because without the option the step leaves the type at 0. The value 1
    // is the one "LogicAssert" selects in the table test.
    manager.SetTLSDiagnosticType(1);
    manager.Report("warned", 1); // a library warning: logged as info
    manager.Report("", 2);       // a library error: logged as error with its site
    TStartup::Stop();            // flushes the manager's thread before it returns
    LogImpl::Get().Close();

    // Events are indexed by "k", followed by a space and the "msg" text when there is one. An
    // empty text therefore leaves a trailing space in the key, and a later event with the same key
    // replaces an earlier one.
    std::map<std::string, nlohmann::json> byKey;
    for (const auto& e : LogEvents(log)) {
        std::string key = e["k"].get<std::string>();
        if (e["v"].is_object() && e["v"].contains("msg"))
            key += " " + e["v"]["msg"].get<std::string>();
        byKey[key] = e;
    }
    // Must come before the lookup: operator[] on a map would add an empty entry for a missing key
    // and hide the real failure.
    ASSERT_TRUE(byKey.count("Metric sent warned=1"));
    EXPECT_EQ(byKey["Metric sent warned=1"]["sev"], "info");
    ASSERT_TRUE(byKey.count("Metric without a name dropped "));
    const auto& error = byKey["Metric without a name dropped "];
    EXPECT_EQ(error["sev"], "error");
    EXPECT_EQ(error["err"]["id"], "0x4F4CDE8B");
    EXPECT_EQ(error["err"]["site"], "LogSite_QormetricsError_0x4f4cde8b");
    EXPECT_EQ(error["err"]["src"], 2);
    EXPECT_EQ(error["err"]["code"], 2);
    // Only the start of the flush message is matched, so the test doesn't depend on the text after
    // it.
    const auto flushed = std::find_if(byKey.begin(), byKey.end(),
                                      [](const auto& kv) { return kv.first.starts_with("MetricsManager flushed "); });
    ASSERT_NE(flushed, byKey.end());
    EXPECT_EQ(flushed->second["sev"], "info");

    // Everything that came up went down again.
    const auto trace = Trace();
    for (const char* line : {"- ScopedMetricsMonitor", "- MetricsClient", "- MetricsManager"})
        EXPECT_TRUE(Contains(trace, line)) << line;
}

TEST_F(MetricsTest, CallStackHookLogsAWarningWithTheStack)
{
    SetOptions({{u"MetricsDiagnosticsType", u"LogCallStack"}});
    const std::string log = StartLog(TLog::Info);
    char* argv[] = {Arg("prog")};
    TStartup::StartMetrics(1, argv, &Callback);
    Metrics::MetricsManager::GetInstance().Report("stacked", 3);
    TStartup::Stop();
    LogImpl::Get().Close();

    const auto events = LogEvents(log);
    const auto it = std::find_if(events.begin(), events.end(),
                                 [](const nlohmann::json& e) { return e["k"] == "Metric sent: stacked"; });
    ASSERT_NE(it, events.end());
    EXPECT_EQ((*it)["sev"], "warn");
    // The content of a stack differs between builds and machines, so it is only required not to be
    // empty.
    EXPECT_FALSE((*it)["v"]["stack"].get<std::string>().empty());
}

TEST_F(MetricsTest, DisabledMetricsSendNothing)
{
    SetOptions({{u"MetricsEnabled", u"false"}});
    char* argv[] = {Arg("prog")};
    // The count runs on for the whole process, so only the difference over this test means
    // something.
    const auto before = Metrics::MetricsManager::GetInstance().SentCount();
    TStartup::StartMetrics(1, argv, &Callback);
    EXPECT_FALSE(Metrics::MetricsManager::IsEnabled());
    TStartup::Stop();
    EXPECT_EQ(Metrics::MetricsManager::GetInstance().SentCount(), before);
}

namespace {

// Waits (bounded) until the manager's thread has sent `count` measurements more than
// `before`: by then it has run its thread-init hook.
bool WaitForSent(std::uint64_t before, std::uint64_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The target is relative: with 5 sent before and a count of 1, the loop ends at 6.
    while (Metrics::MetricsManager::GetInstance().SentCount() < before + count) {
        // Gives up with false after ten seconds, so a stuck thread fails the test and doesn't hang
        // it.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A function of the test's own, so that its address can be recognized when the current handler is
// read back.
void ProcessTerminateHandler() { std::abort(); }

} // namespace

// The metrics thread's terminate handler is its own: every other thread keeps the
// process's handler, and an exception that escapes the metrics thread still ends the
// process through the metrics handler, which logs its fatal line.
TEST_F(MetricsTest, MetricsTerminateHandlerIsTheMetricsThreadsOwn)
{
    SetOptions({{u"MetricsDiagnosticsType", u"LogCallStack"}});
    const std::string log = StartLog(TLog::Info);
    const std::terminate_handler before = std::set_terminate(&ProcessTerminateHandler);
    const auto sent = Metrics::MetricsManager::GetInstance().SentCount();
    char* argv[] = {Arg("prog")};
    TStartup::StartMetrics(1, argv, &Callback);
    Metrics::MetricsManager::GetInstance().Report("probe", 1);
    // Checking the handler before the thread has run its init hook would prove nothing, because
    // the hook is what could have replaced it for everyone.
    EXPECT_TRUE(WaitForSent(sent, 1));
    EXPECT_EQ(std::get_terminate(), &ProcessTerminateHandler);
    TStartup::Stop(); // the metrics thread ends

    // fork copies only the calling thread. The metrics thread was stopped first, so the child
    // starts a new one and doesn't rely on a thread that is missing there.
    const pid_t child = ::fork();
    if (child == 0) {
        // A metrics thread of the child's own, with the step's hooks, meets an exception.
        Metrics::MetricsManager::Enable();
        // The exception is thrown on the metrics thread while it handles "boom", and it is meant
        // to escape and reach that thread's terminate handler.
        Metrics::MetricsManager::GetInstance().SetLogCallStackFunction([](const std::string&) {
            throw std::runtime_error("stack walk failed");
        });
        Metrics::MetricsManager::GetInstance().Report("boom", 1);
        // Keeps the child alive until the other thread ends the process. If that doesn't happen,
        // _Exit leaves without running the rest of the tests in the child, and the normal exit
        // status fails the parent's check.
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // WTERMSIG has a meaning only after WIFSIGNALED is true, hence the order.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    std::set_terminate(before);
    // The child logs through the log opened before the fork, so the parent closes and reads it
    // only after the child has ended.
    LogImpl::Get().Close();

    // The signal alone doesn't settle it, since the process handler aborts as well. Only this
    // fatal line shows that the metrics handler ran.
    bool fatalLine = false;
    for (const auto& e : LogEvents(log)) {
        if (e["k"] == "msg" && e["sev"] == "fatal"
            && e["v"] == "\n\n*** Metrics Terminate handler called.  Calling qorvane_terminate.\n")
            fatalLine = e["err"]["id"] == "0xD6E61D71";
    }
    EXPECT_TRUE(fatalLine);
}
