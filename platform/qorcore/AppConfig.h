#pragma once
// The process-wide application configuration: flags, directories, log settings and
// the application options. Setters store, getters return what was stored.
//
// Directory defaults on this platform: the log directory is the option LogDir when
// set, else $XDG_STATE_HOME/Qorvane/Logs (~/.local/state/Qorvane/Logs, ~ as HomePath
// gives it: LogGetDir throws when the account has no home); crash dumps default to
// <log directory>/crashdumps.

#include "qorcore/AppOptions.h"
#include "qorcoreplatform/TPath.h"
#include "qorsys/StartupTrace.h"
#include "qorsys/TString.h"

#include <mutex>
#include <string>

class AppConfig {
public:
    static AppConfig& GetInstance();

#define QOR_APPCONFIG_VALUE(type, setter, getter, member)                    \
    void setter(type value)                                                  \
    {                                                                        \
        StartupTrace::Record("AppConfig::" #setter " " + TraceText(value));  \
        std::lock_guard lock(m_mutex);                                       \
        m_state.member = std::move(value);                                           \
    }                                                                        \
    type getter() const                                                      \
    {                                                                        \
        std::lock_guard lock(m_mutex);                                       \
        return m_state.member;                                                       \
    }

    // Enumerations, passed as the platform's numbers.
    QOR_APPCONFIG_VALUE(int, SetBuildType, GetBuildType, m_buildType)
    QOR_APPCONFIG_VALUE(int, SetProductEdition, GetProductEdition, m_productEdition)
    QOR_APPCONFIG_VALUE(int, SetDesktopProcessType, GetDesktopProcessType, m_desktopProcessType)
    QOR_APPCONFIG_VALUE(int, SetServerProcessType, GetServerProcessType, m_serverProcessType)
    QOR_APPCONFIG_VALUE(int, SetWebDataConnectorWhitelistModeType, GetWebDataConnectorWhitelistModeType, m_wdcWhitelistMode)

    // Flags.
    QOR_APPCONFIG_VALUE(bool, SetTestMode, GetTestMode, m_testMode)
    QOR_APPCONFIG_VALUE(bool, SetUnitTestFlag, GetUnitTestFlag, m_unitTest)
    QOR_APPCONFIG_VALUE(bool, SetIsInteractive, GetIsInteractive, m_interactive)
    QOR_APPCONFIG_VALUE(bool, SetSpawnsOstra, GetSpawnsOstra, m_spawnsOstra)
    QOR_APPCONFIG_VALUE(bool, SetAllowInvalidSSLCerts, GetAllowInvalidSSLCerts, m_allowInvalidSslCerts)
    QOR_APPCONFIG_VALUE(bool, SetDriverDebug, GetDriverDebug, m_driverDebug)
    QOR_APPCONFIG_VALUE(bool, SetEnforceLockLeveling, GetEnforceLockLeveling, m_enforceLockLeveling)
    QOR_APPCONFIG_VALUE(bool, SetExternalCacheEnabled, GetExternalCacheEnabled, m_externalCache)
    QOR_APPCONFIG_VALUE(bool, SetOnlineServer, IsOnlineServer, m_onlineServer)
    QOR_APPCONFIG_VALUE(bool, SetIsExternalProtocolServer, GetIsExternalProtocolServer, m_externalProtocolServer)
    QOR_APPCONFIG_VALUE(bool, SetExternalProtocolNeedsWebView, GetExternalProtocolNeedsWebView, m_needsWebView)
    QOR_APPCONFIG_VALUE(bool, SetIsQorvaneKitrelDesktop, GetIsQorvaneKitrelDesktop, m_kitrelDesktop)
    QOR_APPCONFIG_VALUE(bool, SetLogCallStack, GetLogCallStack, m_logCallStack)
    QOR_APPCONFIG_VALUE(bool, SetDbgSvrLogOn, GetDbgSvrLogOn, m_dbgSvrLogOn)
    // A beta build of the product (reported with crash uploads).
    QOR_APPCONFIG_VALUE(bool, SetIsBeta, GetIsBeta, m_beta)
    // Whether alternative resource paths (test fonts beside the support path) are used.
    QOR_APPCONFIG_VALUE(bool, SetAllowAltPathsFlag, GetAllowAltPathsFlag, m_allowAltPaths)

    // Texts.
    QOR_APPCONFIG_VALUE(TPath, SetODBCTracingPath, GetODBCTracingPath, m_odbcTracingPath)
    QOR_APPCONFIG_VALUE(TString, SetRepositoryLanguage, GetRepositoryLanguage, m_repositoryLanguage)

    // Directories.
    QOR_APPCONFIG_VALUE(TPath, SetApplicationDir, GetApplicationDir, m_applicationDir)
    QOR_APPCONFIG_VALUE(TPath, SetHelpDir, GetHelpDir, m_helpDir)
    QOR_APPCONFIG_VALUE(TPath, SetSampleWorkbooksDir, GetSampleWorkbooksDir, m_sampleWorkbooksDir)
    QOR_APPCONFIG_VALUE(TPath, SetInstallationRootDir, GetInstallationRootDir, m_installationRootDir)
    QOR_APPCONFIG_VALUE(TPath, SetAppMapSourceDir, GetAppMapSourceDir, m_mapSourceDir)
    QOR_APPCONFIG_VALUE(TPath, SetMapTilesDir, GetMapTilesDir, m_mapTilesDir)
    QOR_APPCONFIG_VALUE(TPath, SetAppMapProjectionDir, GetAppMapProjectionDir, m_mapProjectionDir)
    QOR_APPCONFIG_VALUE(TPath, SetAppGeosearchDataDir, GetAppGeosearchDataDir, m_geosearchDataDir)
    QOR_APPCONFIG_VALUE(TPath, SetAppLocalDataDir, GetAppLocalDataDir, m_localDataDir)
    QOR_APPCONFIG_VALUE(TPath, SetPatternsDir, GetPatternsDir, m_patternsDir)
    QOR_APPCONFIG_VALUE(TPath, SetAppPerformanceDir, GetAppPerformanceDir, m_performanceDir)
    QOR_APPCONFIG_VALUE(TPath, SetWebDatasourceDir, GetWebDatasourceDir, m_webDatasourceDir)
    QOR_APPCONFIG_VALUE(TPath, SetUserRepositoryDir, GetUserRepositoryDir, m_userRepositoryDir)
    QOR_APPCONFIG_VALUE(TPath, SetUserCacheDir, GetUserCacheDir, m_userCacheDir)
    QOR_APPCONFIG_VALUE(TPath, SetInstallersDir, GetInstallersDir, m_installersDir)
    QOR_APPCONFIG_VALUE(TPath, SetDriversDir, GetDriversDir, m_driversDir)
    QOR_APPCONFIG_VALUE(TPath, SetQorvaneSupportPath, GetQorvaneSupportPath, m_supportPath)

#undef QOR_APPCONFIG_VALUE

    // A process that is one of the desktop kinds (desktop process type not 0).
    bool IsDesktop() const { return GetDesktopProcessType() != 0; }
    bool GetIsAppBundle() const { return false; }
    bool GetAllowAltPathsFlagRepository() const { return false; }
    // "Qorvane" for every title kind.
    TString GetAppTitle(int kind = 0) const;
    TString GetBuildVersion() const;

    // Log and crash settings.
    TPath LogGetDir() const;
    // The account's own directory for the product's state: $XDG_STATE_HOME/Qorvane
    // (~/.local/state/Qorvane), whatever the options say; throws when the account has no home.
    static TPath StateGetDir();
    // The running program's name with ".txt".
    TString LogGetDefaultName() const;
    unsigned GetLogFileRotateSizeMB() const { return 25; }
    unsigned GetMaxBackupLogFileCount() const { return 10; }
    TPath GetCrashDumpsDefaultDir() const { return LogGetDir() / TPath(u"crashdumps"); }

    // Replaces the whole options map.
    void SetAppOptions(const AppOptions::Map& options);
    AppOptions::Map GetAppOptions() const;

    // Back to a fresh configuration (for tests).
    void Reset();

private:
    AppConfig() = default;

    // How the start-up trace shows a value that a setter stores.
    static std::string TraceText(bool v) { return v ? "true" : "false"; }
    static std::string TraceText(int v) { return std::to_string(v); }
    static std::string TraceText(const TString& v) { return v.toStdString(); }
    static std::string TraceText(const TPath& v) { return v.ToUtf8(); }

    mutable std::mutex m_mutex;
    struct State {
        AppOptions::Map m_options;
        int m_buildType = 0, m_productEdition = 0, m_desktopProcessType = 0, m_serverProcessType = 0, m_wdcWhitelistMode = 0;
        bool m_testMode = false, m_unitTest = false, m_interactive = false, m_spawnsOstra = false;
        bool m_allowInvalidSslCerts = false, m_driverDebug = false, m_enforceLockLeveling = false;
        bool m_externalCache = false, m_onlineServer = false, m_externalProtocolServer = false;
        bool m_needsWebView = false, m_kitrelDesktop = false, m_logCallStack = false, m_dbgSvrLogOn = false;
        bool m_beta = false;
        bool m_allowAltPaths = false;
        TPath m_odbcTracingPath;
        TString m_repositoryLanguage;
        TPath m_applicationDir, m_helpDir, m_sampleWorkbooksDir, m_installationRootDir, m_mapSourceDir, m_mapTilesDir;
        TPath m_mapProjectionDir, m_geosearchDataDir, m_localDataDir, m_patternsDir, m_performanceDir, m_webDatasourceDir;
        TPath m_userRepositoryDir, m_userCacheDir, m_installersDir, m_driversDir, m_supportPath;

    } m_state;
};
