#include "QorQueryCliRunner.h"

#include "qorcore/AppConfig.h"
#include "startup/TStartup.h"
#include "testsupport/CapturedOutput.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Exposes the hooks, as the base would call them.
class TestRunner : public QorQueryCliRunner {
public:
    using QorQueryCliRunner::InitImpl;
    using QorQueryCliRunner::StopImpl;
};

class QueryRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        AppConfig::GetInstance().Reset();
    }
    qortest::TempDir dir;
};

} // namespace

TEST_F(QueryRunnerTest, ParseErrorsKeepTheOptionsAndStartNothing)
{
    char a0[] = "qorquerycli", a1[] = "-DLogLevel=warn", a2[] = "oops", a3[] = "-Dx=1";
    char* argv[] = {a0, a1, a2, a3};
    TestRunner runner;
    int result = 0;
    EXPECT_EQ(qortest::StdoutOf([&] { result = runner.InitImpl(4, argv); }),
              "Error parsing command line options: \nUnrecognized argument 'oops': expected -DKey or -DKey=Value\n");
    EXPECT_EQ(result, -1);
    const AppOptions::Map options = AppConfig::GetInstance().GetAppOptions();
    EXPECT_EQ(options.GetOptionValue(AppOptions::LogLevel).toStdString(), "warn");
    EXPECT_TRUE(options.IsOptionSet(AppOptions::CommandLine));
    EXPECT_TRUE(options.GetOptionValue(AppOptions::CommandLine, u"unset").isEmpty());
    EXPECT_EQ(AppConfig::GetInstance().GetBuildType(), 0); // no step ran
}

TEST_F(QueryRunnerTest, StartLeavesTheRunnersConfiguration)
{
    char a0[] = "qorquerycli";
    char* argv[] = {a0};
    TestRunner runner;
    ASSERT_EQ(runner.InitImpl(1, argv), 0);
    const AppConfig& config = AppConfig::GetInstance();
    EXPECT_FALSE(config.GetTestMode());
    EXPECT_FALSE(config.GetUnitTestFlag());
    EXPECT_EQ(config.GetProductEdition(), -1);
    EXPECT_FALSE(config.GetIsInteractive());
    EXPECT_FALSE(config.GetSpawnsOstra());
    EXPECT_EQ(config.GetBuildType(), 1); // what the test configuration set stays
    runner.StopImpl();
    runner.StopImpl(); // a second stop finds nothing to run
}
