/*
 * Runs the data source startup steps inside the fixture's directory and checks what they leave
 * behind: the drivers directory in AppConfig, the environment, the provider registry, the log and
 * the step trace. A test first sets options or settings, then calls a TStartup start step, and
 * where stops matter it calls TStartup::Stop and reads their order from the trace. AppConfig,
 * TSettings, the log and the registry are shared by the whole process, so a test resets or clears
 * the part it depends on before it runs its step.
 */
#include "StepTestSupport.h"

#include "infrastructure/ConnectProviderDispatcher.h"
#include "qorcoreplatform/TSettings.h"
#include "qormixins/ProviderRegistry.h"
#include "qorostra/OstraEnvironment.h"

#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

// The JdbcDriverDir option beats the stored "Drivers" setting, and the setting beats the default
// under the home directory. A directory that cannot be created ends in an error event and an unset
// path, not in an exception.
TEST_F(StepTest, DriverDirectoryCases)
{
    const std::string home = dir / "home";
    struct Case {
        const char* name;
        std::optional<std::string> option;   // JdbcDriverDir
        std::optional<std::string> settings; // group 10, "Drivers"
        std::string expected;                // empty: drivers directory left unset
        bool created;
    };
    fs::create_directories(dir / "exists");
    // A regular file as parent makes "file/drivers" impossible to create, which is what the last
    // case needs.
    qortest::WriteFile(dir / "file", "a file, not a directory");
    const Case cases[] = {
        {"default under home", std::nullopt, std::nullopt, home + "/Library/Qorvane/Drivers", true},
        {"option wins, settings not read", dir / "opt/drivers", dir / "stored", dir / "opt/drivers", true},
        {"settings when no option", std::nullopt, dir / "exists", dir / "exists", false},
        {"cannot be created", dir / "file/drivers", std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        // AppConfig outlives the loop pass. Without the reset, the last case, which expects an
        // empty path, could still see the directory of the case before it.
        AppConfig::GetInstance().Reset();
        std::map<TString, TString> options{{u"LogName", TString::fromUtf8(std::string(c.name) + ".txt")}};
        if (c.option)
            options[u"JdbcDriverDir"] = TString::fromStdString(*c.option);
        SetOptions(options);
        TSettings settings;
        // Stored settings persist from one case to the next, so a case without a value has to
        // remove it: the third case stores "exists" and the fourth must not find it.
        if (c.settings)
            settings.SetStringValue(10, u"Drivers", TString::fromStdString(*c.settings));
        else
            settings.RemoveValue(10, u"Drivers");
        // One log file per case keeps the messages of one case from satisfying the checks of
        // another. It is closed again before it is read.
        LogImpl::Get().InitializeLoggingChannels(TPath(LogDir() + "/" + c.name + ".txt"));

        TStartup::StartDriverRepository();
        LogImpl::Get().Close();

        EXPECT_EQ(AppConfig::GetInstance().GetDriversDir().ToUtf8(), c.expected) << c.name;
        const auto messages = LogMessages(LogDir() + "/" + c.name + ".txt");
        // The path the step should try, by the same precedence as the step. It differs from
        // `expected` in the last case, which tries "file/drivers" but ends with no directory.
        const std::string path = c.option ? *c.option : c.settings ? *c.settings : home + "/Library/Qorvane/Drivers";
        // The "Creating" line is logged for the failed attempt too, so the last case gives false
        // || true and needs it. The third case gives false || false: its directory exists and the
        // line must be absent.
        EXPECT_EQ(Contains(messages, "Creating driver directory " + path), c.created || c.expected.empty()) << c.name;
        if (c.expected.empty()) {
            const auto events = LogEvents(LogDir() + "/" + c.name + ".txt");
            const auto error = std::find_if(events.begin(), events.end(), [](const nlohmann::json& e) {
                return e["sev"] == "error" &&
                       e["v"].get<std::string>().starts_with("An error occurred while creating driver directory. ");
            });
            ASSERT_NE(error, events.end()) << c.name;
            EXPECT_FALSE(std::any_of(messages.begin(), messages.end(),
                                     [](const std::string& m) { return m.starts_with("Using driver directory"); }));
        } else {
            EXPECT_TRUE(fs::is_directory(c.expected)) << c.name;
            EXPECT_TRUE(Contains(messages, "Using driver directory: " + c.expected)) << c.name;
        }
        // Holds for the second case alone. Had the step looked at the setting, "stored" would have
        // been created.
        if (c.option && c.settings) {
            EXPECT_FALSE(fs::exists(*c.settings)) << "the stored directory must not be used";
        }
    }
}

// One start call brings up the whole group, and one Stop must take down everything it started.
TEST_F(StepTest, DataSourceGroupStartsAndStopsItsSteps)
{
    SetOptions({});
    TStartup::StartDataSources();
    EXPECT_TRUE(OstraEnvironment::IsAPIEnvironmentUp());
    TStartup::Stop();
    EXPECT_FALSE(OstraEnvironment::IsAPIEnvironmentUp());

    std::vector<std::string> stops;
    for (const auto& line : Trace()) {
        if (line.starts_with("stop "))
            stops.push_back(line);
    }
    // The group's own stop is the newest; each step's stop runs again afterwards.
    const std::vector<std::string> expected = {
        "stop StopDataSources", "stop StopOstra",  "stop StopExternalProtocol", "stop StopAutomaticDataModeler",
        "stop StopVertica",     "stop StopOracle",
    };
    EXPECT_EQ(stops, expected);
    // The engine's API environment went down once: the second stop finds it down.
    const auto trace = Trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "- OstraAPIEnvironment"), 1);
}

TEST_F(StepTest, DataSourceEnvironmentVariables)
{
    ::unsetenv("NLS_LANG");
    // The variable is removed first, so the value checked below can only come from the step.
    TStartup::SetupDataSourcesEnvironmentVariables();
    EXPECT_STREQ(std::getenv("NLS_LANG"), ".AL32UTF8");
    const std::vector<std::string> expected = {
        "TStartup::SetupDataSourcesEnvironmentVariables", "+ EssbaseEnvironmentVariables", "+ VerticaEnvironmentVariables",
        "+ OracleEnvironmentVariables", "+ ExternalProtocolEnvironmentVariables",
    };
    // The whole trace is compared, so an added, dropped or reordered entry fails the test.
    EXPECT_EQ(Trace(), expected);
}

TEST_F(StepTest, RegisterDataSourcesPutsADispatcherBehindEveryClass)
{
    // Providers left by earlier registrations would change the count and the first and last names.
    Connect::ProviderRegistry::Instance().Clear();
    TStartup::StartRegisterDataSources(false, {});
    const std::vector<TString> classes = Connect::ProviderRegistry::Instance().RegisteredClasses();
    // This has to be an ASSERT: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(classes.size(), 44u); // every flag off, not in test mode
    EXPECT_EQ(classes.front(), u"netezza");
    EXPECT_EQ(classes.back(), u"zandor");
    for (const TString& name : classes) {
        const Connect::ProviderPtr delegate = Connect::ProviderRegistry::Instance().Find(name);
        ASSERT_TRUE(delegate) << name.toStdString();
        // The cast gives null when the delegate has another type, so the null check is the type
        // check. Comparing the class name then catches a dispatcher registered under the wrong
        // name.
        const auto* dispatcher = dynamic_cast<const Connect::ProviderDispatcher*>(delegate->GetDelegate());
        ASSERT_NE(dispatcher, nullptr) << name.toStdString();
        EXPECT_EQ(dispatcher->GetClassName(), name);
    }
    TStartup::Stop();
    EXPECT_TRUE(Contains(Trace(), "stop StopRegisterDataSources"));
    // What the registration put into the registry stays after its stop.
    EXPECT_EQ(Connect::ProviderRegistry::Instance().RegisteredClasses().size(), 44u);
}
