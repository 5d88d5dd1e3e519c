/*
 * Two tests drive Run() of QorQueryCliRunnerBase through small subclasses whose InitImpl result is
 * known in advance. The first compares the result, the number of StopImpl calls, the workspace
 * seen at stop and the stderr text for three outcomes of InitImpl. The second puts options into
 * AppConfig and checks which feature flags are on after a run. AppConfig and FeatureFlags are
 * shared by the whole process, so the tests reset what they depend on before they run the runner.
 */
#include "qorqueryclihelper/QorQueryCliRunnerBase.h"

#include "qorcore/AppConfig.h"
#include "qorcoredata/FeatureFlags.h"
#include "testsupport/CapturedOutput.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

class ScriptedRunner : public QorQueryCliRunnerBase {
public:
    enum class Init { Succeed, Refuse, Throw };
    explicit ScriptedRunner(Init init) : m_init(init) {}

    int InitImpl(int, char**) override
    {
        if (m_init == Init::Throw)
            throw std::runtime_error("step failed");
        return m_init == Init::Refuse ? -1 : 0;
    }
    void StopImpl() override
    {
        ++stops;
        // Sampled before the reset below, so it tells whether a workspace existed when the stop
        // began; it stays false when StopImpl is not called at all.
        hadWorkspace = m_workspace != nullptr;
        m_workspace.reset();
    }

    int stops = 0;
    bool hadWorkspace = false;

private:
    Init m_init;
};

} // namespace

TEST(QorQueryCliRunnerBase, RunCallsTheHooksAndNeverReportsAFailureAsSuccess)
{
    struct Case {
        ScriptedRunner::Init init;
        int result;
        int stops;
        bool workspace;
    };
    const Case cases[] = {
        {ScriptedRunner::Init::Succeed, 0, 1, true},
        {ScriptedRunner::Init::Refuse, -1, 0, false}, // returned as it is, no stop
        {ScriptedRunner::Init::Throw, -1, 1, false},  // printed, stopped, -1
    };
    AppConfig::GetInstance().Reset();
    for (const Case& c : cases) {
        ScriptedRunner runner(c.init);
        char program[] = "prog";
        char* argv[] = {program};
        int result = 0;
        const std::string err = qortest::StderrOf([&] { result = runner.Run(1, argv); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(runner.stops, c.stops);
        EXPECT_EQ(runner.hadWorkspace, c.workspace);
        // The exception's text must reach stderr in the Throw case and must be absent in the other
        // two.
        EXPECT_EQ(err.find("step failed") != std::string::npos, c.init == ScriptedRunner::Init::Throw);
    }
}

TEST(QorQueryCliRunnerBase, FeatureFlagsFollowTheOptions)
{
    class FlagRunner : public QorQueryCliRunnerBase {
    public:
        int InitImpl(int, char**) override
        {
            StartFeatureFlags();
            // Neither 0 nor -1, so the checks on Run() show that this very value comes back.
            return 1;
        }
        void StopImpl() override {}
    };
    AppOptions::Map options;
    options.SetOption(TString(u"LogActivityContext"), TString());          // by name, no value: on
    options.SetOption(TString(u"0x314434d8"), TString(u"true"));           // by hex id, any case
    options.SetOption(TString(u"AllDataConnections"), TString());          // not a flag
    AppConfig::GetInstance().SetAppOptions(options);
    FeatureFlags::GetMutable().ResetAll();
    char program[] = "prog";
    char* argv[] = {program};
    FlagRunner runner;
    EXPECT_EQ(runner.Run(1, argv), 1);
    EXPECT_TRUE(FeatureFlags::IsOn(0x5D240A34));
    EXPECT_TRUE(FeatureFlags::IsOn(0x314434D8));

    // The flags are not reset between the two runs, so the flag can only read as off if the second
    // run itself clears what the first one set.
    options.SetOption(TString(u"LogActivityContext"), TString(u"off"));
    AppConfig::GetInstance().SetAppOptions(options);
    EXPECT_EQ(runner.Run(1, argv), 1);
    EXPECT_FALSE(FeatureFlags::IsOn(0x5D240A34));
    FeatureFlags::GetMutable().ResetAll();
}
