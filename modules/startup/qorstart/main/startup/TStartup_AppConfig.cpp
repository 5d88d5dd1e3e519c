/*
 * Fills the process-wide AppConfig with directories and switches for three kinds of process:
 * tests, the installed application and the protocol server. Defaults are derived by walking up
 * from the executable or from a given base path. The installed variant then lets stored settings
 * replace many of them, and it builds later directories from values it has already put into the
 * config, so its steps cannot be reordered freely. The stops have nothing to undo.
 */
#include "startup/TStartup.h"

#include "qorcore/AppConfig.h"
#include "qorcore/AppPaths.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorcoredata/LanguageCode.h"
#include "qorcoreplatform/TFile.h"
#include "qorcoreplatform/TSettings.h"
#include "qorsys/StartupTrace.h"

#include <QStandardPaths>

// The empty repository directory makes the full overload use the current directory, and Ostra
// spawning is switched on.
void TStartup::StartAppConfigForTests(bool edition)
{
    StartupTrace::Scope trace("TStartup::StartAppConfigForTests");
    StartAppConfigForTests(TString(), edition, true);
}

void TStartup::StartAppConfigForTests(const TString& repositoryDir, bool edition, bool spawnsOstra)
{
    StartupTrace::Scope trace("TStartup::StartAppConfigForTests");
    AppConfig& config = AppConfig::GetInstance();
    // B is the directory above the one that holds the executable, A the one above B.
    const TPath b = ExecutablePath().Parent().Parent();
    // For an executable /w/tree/bin/test, b is /w/tree and a is /w.
    const TPath a = b.Parent();

    config.SetBuildType(1);
    config.SetProductEdition(edition ? 1 : 4);
    config.SetDesktopProcessType(1);
    config.SetAllowInvalidSSLCerts(true);
    config.SetDriverDebug(false);
    config.SetEnforceLockLeveling(true);
    config.SetTestMode(true);
    config.SetUnitTestFlag(true);
    config.SetSpawnsOstra(spawnsOstra);
    config.SetExternalCacheEnabled(false);

    config.SetAppLocalDataDir(a / u"qorvane-tests" / u"local" / u"data");
    config.SetAppGeosearchDataDir(b / u"build" / u"install" / u"local" / u"data");
    config.SetAppMapProjectionDir(b / u"install" / u"local" / u"projx");
    config.SetAppMapSourceDir(a / u"qorvane-tests" / u"Mapsources");
    config.SetMapTilesDir(RelativePath(TPath(u"install") / u"local" / u"maps",
                                       TPath(u"src") / u"unittest" / u"*" / u"testdata" / u"*"));
    config.SetQorvaneSupportPath(a / u"qorvane-support");
    config.SetWebDatasourceDir(b / u"install" / u"WebDatasources");
    // The repository and its caches land under the directory the test was started in unless the
    // caller names another one.
    const TPath root = repositoryDir.isEmpty() ? TPath(CurrentPath().GenericString()) : TPath(repositoryDir);
    config.SetUserRepositoryDir(root / u"_Repository");
    config.SetUserCacheDir(root / u"_Repository" / u"caches");

    FeatureFlags::GetMutable().Disable(0xE5477248);
    // The empty callback still puts the step's name on record for shutdown.
    RegisterShutdown(u"StopAppConfigForTests", [] {});
}

void TStartup::StopAppConfigForTests()
{
}

void TStartup::StartAppConfig()
{
    StartupTrace::Scope trace("TStartup::StartAppConfig");
    AppConfig& config = AppConfig::GetInstance();
    const TSettings settings{TString(), TString()};
    // Every stored value is normalised as a path (no empty or "." components).
    const auto read = [&](const TString& key, const TPath& defaultValue) {
        return TPath::fromVector(TPath(settings.GetStringValue(10, key, defaultValue.NativeString())).toVector());
    };

    TPath d(GetAppDirectory(nullptr));
    if (config.GetIsAppBundle())
        d = d.Parent();
    // A stored application directory replaces d in the config only. The alternative roots and the
    // library load path below are still computed from d, whereas the ordinary root follows the
    // stored value.
    config.SetApplicationDir(read(TSettings::KeyName(0), d));
    config.SetHelpDir(read(u"Help", SystemRoot() / u"Library" / u"Application Support" / u"Qorvane" / u"Help" /
                                        TPath(GetAppProductVersion(true))));

    const TPath workbooks = config.GetApplicationDir() / u"help" / u"Workbooks" /
                            TPath(LanguageUtils::GetSampleWorkbooksLanguageString());
    // When there is no folder for the current language, the Workbooks folder above it is used.
    config.SetSampleWorkbooksDir(DirectoryExists(workbooks) ? workbooks : workbooks.Parent());

    TPath root, alternate;
    // With d as /w/tree/bin, alternative paths give the root /w/install and the alternate
    // /w/tree/install. Otherwise everything hangs off the application directory, with "install"
    // added inside an app bundle.
    const bool altPaths = config.GetAllowAltPathsFlagRepository();
    if (altPaths) {
        root = d.Parent().Parent() / u"install";
        alternate = d.Parent() / u"install";
    } else {
        root = config.GetApplicationDir();
        if (config.GetIsAppBundle())
            root /= u"install";
    }
    config.SetInstallationRootDir(root);
    // Only the map sources and the local data follow the alternate root; the other directories
    // stay under root. Without alternative paths the two are the same.
    const TPath dataRoot = altPaths ? alternate : root;

    config.SetAppMapSourceDir(read(u"AppMapSources", dataRoot / u"Mapsources"));
    config.SetAppPerformanceDir(read(u"Performance", root / u"Performance"));
    config.SetWebDatasourceDir(read(u"appWebDatasourcesDir", root / u"WebDatasources"));
    config.SetMapTilesDir(read(u"MapsPushpin", root / u"local" / u"maps"));
    config.SetPatternsDir(read(u"Patterns", root / u"Patterns"));
    const TPath localData = dataRoot / u"local" / u"data";
    config.SetAppLocalDataDir(read(u"AppLocalData", localData));
    config.SetAppMapProjectionDir(read(u"AppMapProjectionData", root / u"local" / u"projx"));
    // The geosearch default is the installation's local data, not the value read above.
    config.SetAppGeosearchDataDir(read(u"AppGeosearchData", localData));

    TLibrary::AddLoadPath(config.GetIsAppBundle() ? d / u"Frameworks" : d);
    // This directory and the installers directory do not go through read, so a stored setting
    // cannot move them.
    config.SetUserCacheDir(TPath(QStandardPaths::writableLocation(QStandardPaths::StandardLocation(15))));
    config.SetInstallersDir(ExecutablePath().Parent() / u"Installers");
    RegisterShutdown(u"StopAppConfig", [] {});
}

void TStartup::StopAppConfig()
{
}

void TStartup::StartAppConfigForQorprotosrv(const TPath& base)
{
    StartupTrace::Scope trace("TStartup::StartAppConfigForQorprotosrv");
    // For the base /opt/srv this gives /opt/local/projx, beside the base and not inside it.
    AppConfig::GetInstance().SetAppMapProjectionDir(base.Parent() / u"local" / u"projx");
}

void TStartup::StopAppConfigForQorprotosrv()
{
}
