#include "QorQueryCliRunner.h"

#include "infrastructure/ConnectProRegister.h"
#include "qorcore/AppConfig.h"
#include "qorcore/QorvaneCmdLine.h"
#include "qorui/DesktopMixins.h"
#include "startup/TStartup.h"

#include <iostream>
#include <list>

namespace {

// The metrics client's callback: the query runner has nothing to do with it.
void IgnoreMetricsCallback(int)
{
}

} // namespace

int QorQueryCliRunner::InitImpl(int argc, char** argv)
{
    std::list<TString> errors;
    AppOptions::Map options = QorvaneCmdLine::ParseCmdLine(argc, argv, errors);
    options.SetOption(AppOptions::CommandLine, TString());
    // Installed before the error test, so the parsed options stay even on errors.
    AppConfig::GetInstance().SetAppOptions(options);

    if (!errors.empty()) {
        std::cout << "Error parsing command line options: " << std::endl;
        for (const TString& error : errors)
            std::cout << error.toStdString() << std::endl;
        return -1;
    }

    TStartup::StartICU();
    StartFeatureFlags();
    TStartup::StartInitOnce();
    TStartup::StartAppConfigForTests(true);
    AppConfig::GetInstance().SetSpawnsOstra(false);
    TStartup::StartAssertHooks(false, true);
    TStartup::StartThreadContext(nullptr);
    TStartup::StartCancelMgr();
    TStartup::StartSessionContext(true, false);
    TStartup::StartAsyncTask();
    TStartup::StartSpatialEngine();
    TStartup::StartTSettings();
    AppConfig& config = AppConfig::GetInstance();
    config.SetIsInteractive(false);
    config.SetTestMode(false);
    config.SetUnitTestFlag(false);
    config.SetProductEdition(-1);
    TStartup::StartMetrics(argc, argv, &IgnoreMetricsCallback);
    SetupRepository();
    TStartup::StartLogging(argc, argv);
    TStartup::StartDataConnectionCustomizations();
    TStartup::StartQueryCore();
    TStartup::StartExternalProtocol();
    TStartup::StartDriverRepository();
    RegisterProDataSources::Populate();
    RegisterDesktopMixins();
    TStartup::StartOstra(TString(), TString());
    TStartup::StartTelemetryHelper(false);
    return 0;
}

void QorQueryCliRunner::StopImpl()
{
    TStartup::StopRegisterDataSources();
    TStartup::Stop();
    m_workspace.reset();
}
