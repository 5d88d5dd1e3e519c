/*
 * Checks how the logging steps choose level, file and related options, and what they write to the
 * log. Options come from SetOptions and stored values from TSettings; a start step turns them into
 * log and AppConfig state, and the test reads the log file once logging has been stopped. The
 * version for tests also needs ExternalProtocolServices from the ObjectFactory and behaves
 * differently when none are registered. Since log, settings and configuration survive a test's
 * inner steps, the order of stop, reset and start matters throughout.
 */
#include "StepTestSupport.h"

#include "qorcoreplatform/ObjectFactory.h"
#include "qorcoreplatform/TSettings.h"
#include "qormixins/ExternalProtocolServices.h"

namespace {

// The start steps take argv as non-const char pointers. The text is still a literal, so nothing
// may write through the result.
char* Arg(const char* text)
{
    return const_cast<char*>(text);
}

} // namespace

// An option hides the stored level even when the option is invalid: "loud" over a stored "error"
// gives Info with a warning, not Error. Capitals make no difference, as "OFF" shows.
TEST_F(StepTest, LogLevelPrecedence)
{
    struct Case {
        const char* name;
        const char16_t* option;   // null: not given
        const char16_t* settings; // null: not stored
        TLog::Severity expected;
        // Whether the log must hold the warning that quotes the rejected word.
        bool invalid;
    };
    const Case cases[] = {
        {"nothing given", nullptr, nullptr, TLog::Info, false},
        {"settings only", nullptr, u"error", TLog::Error, false},
        {"option over settings", u"warn", u"error", TLog::Warn, false},
        {"option alone", u"detail", nullptr, TLog::Detail, false},
        {"Off in capitals", u"OFF", nullptr, TLog::Off, false},
        {"off from settings", nullptr, u"off", TLog::Off, false},
        {"unknown word", u"chatty", nullptr, TLog::Info, true},
        {"unknown word in settings", nullptr, u"verbose", TLog::Info, true},
        {"option unknown over valid settings", u"loud", u"error", TLog::Info, true},
    };
    for (const Case& c : cases) {
        // Every case begins with logging stopped and closed, whatever ran before it.
        TStartup::Stop();
        LogImpl::Get().Close();
        TSettings settings;
        if (c.settings)
            settings.SetStringValue(37, AppOptions::LogLevel, TString(c.settings));
        else
            settings.RemoveValue(37, AppOptions::LogLevel);
        // Replacing zero characters at position zero inserts a prefix: "settings only" becomes
        // "case-settings only.txt".
        const std::string name = std::string(c.name).replace(0, 0, "case-") + ".txt";
        std::map<TString, TString> options{{u"LogName", TString::fromStdString(name)}};
        if (c.option)
            options[u"LogLevel"] = TString(c.option);
        SetOptions(options);

        char* argv[] = {Arg("prog")};
        TStartup::StartLogging(1, argv);
        EXPECT_EQ(LogImpl::Get().GetMinimalAcceptedSeverity(), c.expected) << c.name;
        TStartup::Stop();

        const std::vector<std::string> messages = LogMessages(LogDir() + "/" + name);
        // The warning quotes the word that was in force, so the option is taken first and the
        // stored value only without it. When neither is given, no warning may appear.
        const std::string level = TString(c.option ? c.option : c.settings ? c.settings : u"").toStdString();
        const std::string warning =
            "An invalid value '" + level + "' was specified for LogLevel. LogLevel reset to 'Info'.";
        EXPECT_EQ(Contains(messages, warning), c.invalid) << c.name;
        if (c.expected == TLog::Off) {
            EXPECT_TRUE(messages.empty()) << c.name; // logging off: nothing at all
        }
    }
}

// Option values are masked by the option's name, in upper or lower case: "-DApiToken=abc123" is
// logged as "-DApiToken=***", while LogName stays readable.
TEST_F(StepTest, LoggingWritesTheArgumentsWithSecretsHidden)
{
    SetOptions({{u"LogName", u"args.txt"}});
    char* argv[] = {Arg("prog"), Arg("-DLogName=args.txt"), Arg("-DApiToken=abc123"), Arg("-Dclient_SECRET=s3")};
    TStartup::StartLogging(4, argv);
    EXPECT_EQ(LogImpl::Get().GetPath().ToUtf8(), LogDir() + "/args.txt");
    TStartup::Stop();

    const std::vector<std::string> messages = LogMessages(LogDir() + "/args.txt");
    // The full list is compared, including the blank line. The last entry shows that the log is
    // still open when its own stop callback is invoked.
    const std::vector<std::string> expected = {
        "Arguments:",
        "  argv[0]=\"prog\"",
        "  argv[1]=\"-DLogName=args.txt\"",
        "  argv[2]=\"-DApiToken=***\"",
        "  argv[3]=\"-Dclient_SECRET=***\"",
        "",
        "ShutdownStack - Invoking callback registered by function 'StopLogging'",
    };
    EXPECT_EQ(messages, expected);
    // The raw file is searched as well, because the secret could sit in a field that the message
    // list doesn't show.
    EXPECT_EQ(qortest::ReadFile(LogDir() + "/args.txt").find("abc123"), std::string::npos);
}

TEST_F(StepTest, LoggingPassesTheLogOptionsOn)
{
    struct Case {
        const char16_t* tracing;
        std::string expected;
    };
    // A bare tracing name is placed in the log directory, while an absolute path is kept
    // unchanged.
    const Case cases[] = {
        {u"odbc.trc", LogDir() + "/odbc.trc"},
        {u"/var/tmp/odbc.trc", "/var/tmp/odbc.trc"},
    };
    for (const Case& c : cases) {
        SetOptions({{u"ODBCTracingName", TString(c.tracing)}, {u"LogCallStack", u"true"}, {u"DbgSvrLogOn", u""}});
        char* argv[] = {Arg("prog")};
        TStartup::StartLogging(1, argv);
        EXPECT_EQ(AppConfig::GetInstance().GetODBCTracingPath().ToUtf8(), c.expected);
        EXPECT_TRUE(AppConfig::GetInstance().GetLogCallStack());
        EXPECT_TRUE(AppConfig::GetInstance().GetDbgSvrLogOn());
        TStartup::Stop();
    }

    // Without the options: no tracing path, both switches off.
    AppConfig::GetInstance().Reset();
    // The loop left a tracing path and both switches set in AppConfig. Without the reset just
    // above, the old values could hide what the step does when no option is given.
    SetOptions({});
    char* argv[] = {Arg("prog")};
    TStartup::StartLogging(1, argv);
    EXPECT_TRUE(AppConfig::GetInstance().GetODBCTracingPath().IsEmpty());
    EXPECT_FALSE(AppConfig::GetInstance().GetLogCallStack());
    EXPECT_FALSE(AppConfig::GetInstance().GetDbgSvrLogOn());
}

TEST_F(StepTest, LoggingDisabledForTheLogDirectoryOpensNoLog)
{
    SetOptions({{u"LogName", u"quiet.txt"}});
    std::filesystem::create_directories(LogDir());
    // The marker file has to exist before StartLogging, which then opens no log and creates no
    // file.
    qortest::WriteFile(LogDir() + "/DisableLogging", "");
    char* argv[] = {Arg("prog")};
    TStartup::StartLogging(1, argv);
    EXPECT_FALSE(LogImpl::Get().IsOpen());
    EXPECT_FALSE(std::filesystem::exists(LogDir() + "/quiet.txt"));
}

namespace {

class RecordingServices : public ExternalProtocolServices {
public:
    void SetLoggingForTests(bool on) override { calls.push_back(on); }
    static std::vector<bool> calls;
};
std::vector<bool> RecordingServices::calls;

} // namespace

// Covers the three outcomes in turn: services registered, none in test mode, and none outside test
// mode.
TEST_F(StepTest, LoggingForTestsUsesTheProtocolServices)
{
    char* argv[] = {Arg("prog")};

    // Services registered: switched to test logging, and the log gets its header.
    RefCntPtr<RecordingServices> services(new RecordingServices);
    // The lambda holds a counted reference, so the object lives as long as its registration, and
    // each request gets the same one.
    ObjectFactory::Register(u"QorMixins", u"ExternalProtocolServices", [services] { return RefCntPtr<RefCntObject>(services); });
    SetOptions({{u"LogName", u"tests.txt"}});
    TStartup::StartLoggingForTests(1, argv);
    // Comparing whole vectors demands exactly one call, with true.
    EXPECT_EQ(RecordingServices::calls, std::vector<bool>{true});
    TStartup::Stop();
    const auto events = LogEvents(LogDir() + "/tests.txt");
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e["k"] == "log-header"; }));
    // The two parts below depend on the factory finding no services.
    ObjectFactory::Unregister(u"QorMixins", u"ExternalProtocolServices");

    // None, in test mode: one info line and on.
    AppConfig::GetInstance().SetTestMode(true);
    SetOptions({{u"LogName", u"testmode.txt"}});
    TStartup::StartLoggingForTests(1, argv);
    TStartup::Stop();
    EXPECT_TRUE(Contains(LogMessages(LogDir() + "/testmode.txt"), "ExternalProtocolServices not registered."));

    // None, outside test mode: the logic exception.
    AppConfig::GetInstance().SetTestMode(false);
    try {
        TStartup::StartLoggingForTests(1, argv);
        // Reached only when the step returned without throwing; otherwise the test would pass
        // silently.
        FAIL() << "no exception";
    } catch (const LogicException& e) {
        EXPECT_EQ(e.GetMessage().toStdString(), "ExternalProtocolServices not registered.");
        EXPECT_EQ(e.GetSource(), "modules/startup/qorstart/main/startup/TStartup_Logging");
        // Source and line are compared exactly, so a change to the values reported by the throw
        // fails here.
        EXPECT_EQ(e.GetLine(), 96);
    }
}
