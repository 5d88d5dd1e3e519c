/*
 * Checks the three ways AppConfig is filled: for tests, for the protocol server and for an
 * installed application. A test runs one start step, reads the values back from the singleton and,
 * in most cases, calls TStartup::Stop and looks in the trace for the "stop" lines written by the
 * shutdown stack. Expected paths are worked out from the running executable or from stored
 * settings, so inputs must be in place before the step runs.
 */
#include "StepTestSupport.h"

#include "qorcore/AppPaths.h"
#include "qorcoreplatform/TFile.h"
#include "qorcoreplatform/TSettings.h"
#include "qorcoredata/LanguageCode.h"

#include <filesystem>

// With the program at /w/x/bin/prog, b is /w/x and a is /w. The local data is then expected in
// /w/qorvane-tests/local/data and the projections in /w/x/install/local/projx.
TEST_F(StepTest, AppConfigForTestsLaysDirectoriesOutFromTheExecutable)
{
    // The test program runs as <A>/<B>/<dir>/<program>.
    const TPath b = ExecutablePath().Parent().Parent();
    const TPath a = b.Parent();
    struct Case {
        TString repository;
        bool edition;
        int expectedEdition;
        TPath repositoryRoot;
    };
    // An empty repository means the current directory, so the user repository is _Repository below
    // it; "/r" gives /r/_Repository. The edition flag maps true to 1 and false to 4.
    const Case cases[] = {
        {TString(), true, 1, CurrentPath()},
        {u"/r", false, 4, TPath(u"/r")},
    };
    for (const Case& c : cases) {
        // The singleton would otherwise carry the first case's values into the second.
        AppConfig::GetInstance().Reset();
        // Switched on beforehand so that the check at the end of the loop proves the step turns it
        // off.
        FeatureFlags::GetMutable().Enable(0xE5477248);
        TStartup::StartAppConfigForTests(c.repository, c.edition, true);
        const AppConfig& config = AppConfig::GetInstance();
        EXPECT_EQ(config.GetProductEdition(), c.expectedEdition);
        EXPECT_EQ(config.GetBuildType(), 1);
        EXPECT_TRUE(config.GetTestMode() && config.GetUnitTestFlag() && config.GetSpawnsOstra());
        EXPECT_TRUE(config.GetAllowInvalidSSLCerts() && config.GetEnforceLockLeveling());
        EXPECT_FALSE(config.GetDriverDebug() || config.GetExternalCacheEnabled());
        EXPECT_EQ(config.GetAppLocalDataDir(), a / u"qorvane-tests/local/data");
        EXPECT_EQ(config.GetAppMapSourceDir(), a / u"qorvane-tests/Mapsources");
        EXPECT_EQ(config.GetQorvaneSupportPath(), a / u"qorvane-support");
        EXPECT_EQ(config.GetAppGeosearchDataDir(), b / u"build/install/local/data");
        EXPECT_EQ(config.GetAppMapProjectionDir(), b / u"install/local/projx");
        EXPECT_EQ(config.GetWebDatasourceDir(), b / u"install/WebDatasources");
        EXPECT_EQ(config.GetUserRepositoryDir(), c.repositoryRoot / u"_Repository");
        EXPECT_EQ(config.GetUserCacheDir(), c.repositoryRoot / u"_Repository/caches");
        EXPECT_FALSE(FeatureFlags::IsOn(0xE5477248));
    }
    // The one-argument form is the three-argument one with no repository and spawning on.
    AppConfig::GetInstance().Reset();
    TStartup::StartAppConfigForTests(false);
    EXPECT_EQ(AppConfig::GetInstance().GetProductEdition(), 4);
    EXPECT_TRUE(AppConfig::GetInstance().GetSpawnsOstra());
    // The step has now run three times without a stop. The shutdown stack refuses a name it
    // already holds, so a single callback runs here.
    TStartup::Stop();
    EXPECT_TRUE(Contains(Trace(), "stop StopAppConfigForTests"));
}

// The projections directory hangs off the parent of the given path: /a/b gives /a/local/projx. The
// local data directory stays empty.
TEST_F(StepTest, AppConfigForTheProtocolServerSetsOnlyTheProjections)
{
    TStartup::StartAppConfigForQorprotosrv(TPath(u"/a/b"));
    EXPECT_EQ(AppConfig::GetInstance().GetAppMapProjectionDir().ToUtf8(), "/a/local/projx");
    EXPECT_TRUE(AppConfig::GetInstance().GetAppLocalDataDir().IsEmpty());
    TStartup::Stop();
    const auto trace = Trace();
    // This step registers no stop, so unwinding must leave no "stop" line at all.
    EXPECT_FALSE(std::any_of(trace.begin(), trace.end(), [](const std::string& l) { return l.starts_with("stop "); }));
}

TEST_F(StepTest, InstalledAppConfigReadsTheSettingsStore)
{
    const TPath appDir(GetAppDirectory(nullptr));
    TSettings settings;
    // Stored before the start step, which reads the settings as it runs. The doubled and trailing
    // slashes are there to show that the value is cleaned up.
    settings.SetStringValue(10, u"AppLocalData", TString::fromStdString(dir / "mine//data/"));
    settings.SetStringValue(10, u"Patterns", TString::fromStdString(dir / "patterns"));
    TStartup::StartAppConfig();
    const AppConfig& config = AppConfig::GetInstance();
    EXPECT_EQ(config.GetApplicationDir(), appDir);
    EXPECT_EQ(config.GetInstallationRootDir(), appDir);
    EXPECT_EQ(config.GetAppLocalDataDir().ToUtf8(), dir / "mine/data"); // normalised as a path
    EXPECT_EQ(config.GetPatternsDir().ToUtf8(), dir / "patterns");
    // The geosearch default stays the installation's local data, not the stored value.
    EXPECT_EQ(config.GetAppGeosearchDataDir(), appDir / u"local/data");
    EXPECT_EQ(config.GetAppMapProjectionDir(), appDir / u"local/projx");
    EXPECT_EQ(config.GetWebDatasourceDir(), appDir / u"WebDatasources");
    EXPECT_EQ(config.GetInstallersDir(), appDir / u"Installers");
    // The help directory lies outside the installation and ends in the product version.
    EXPECT_EQ(config.GetHelpDir(), TPath(u"/Library/Application Support/Qorvane/Help") / TPath(GetAppProductVersion(true)));
    // No sample workbooks for the language: the "Workbooks" folder itself.
    EXPECT_EQ(config.GetSampleWorkbooksDir(), appDir / u"help/Workbooks");
    // The step also adds the application directory to the library load paths.
    const auto paths = TLibrary::GetLoadPaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), appDir), paths.end());
    TStartup::Stop();
    EXPECT_TRUE(Contains(Trace(), "stop StopAppConfig"));
}

// Here the stored application directory replaces the executable's own, which the previous test got
// with no such setting.
TEST_F(StepTest, InstalledAppConfigFindsTheLanguagesWorkbooks)
{
    const TPath app = TPath::FromNative(dir / "app");
    const TPath workbooks = app / u"help/Workbooks" / TPath(LanguageUtils::GetSampleWorkbooksLanguageString());
    // The folder must exist before the step runs, since its presence decides between the
    // language's folder and the plain "Workbooks" one.
    std::filesystem::create_directories(workbooks.ToUtf8());
    TSettings().SetStringValue(10, TSettings::KeyName(0), app.NativeString());
    TStartup::StartAppConfig();
    EXPECT_EQ(AppConfig::GetInstance().GetApplicationDir(), app);
    EXPECT_EQ(AppConfig::GetInstance().GetSampleWorkbooksDir(), workbooks);
}
