/*
 * Brings up access to data sources: connector registration, the driver directory, and the
 * environment of each supported source. A typical step calls a set-up helper and then registers
 * its stop. StartDataSources chains the driver directory and the source-specific steps in a fixed
 * order, and StopDataSources walks back through them. Connector registration, the environment
 * variables and the customizations are separate steps that the caller has to start itself.
 */
#include "startup/TStartup.h"

#include "infrastructure/ConnectProRegister.h"
#include "infrastructure/ConnectProviderDispatcher.h"
#include "qorcore/AppConfig.h"
#include "qorcore/PathUtils.h"
#include "qorcore/QorvaneAppOptions.h"
#include "qorcoreplatform/TFile.h"
#include "qorcoreplatform/TLogger.h"
#include "qorcoreplatform/TSettings.h"
#include "qorcoreplatform/TSystem.h"
#include "qordatamodel/DataConnectionCustomization.h"
#include "qormixins/DataSourceEnvironment.h"
#include "qormixins/RegisterDataSources.h"
#include "qormixins/RegistrationContext.h"
#include "qorostra/OstraEnvironment.h"
#include "qorsys/StartupTrace.h"

void TStartup::StartRegisterDataSources(bool internalOnly, const ProviderOverrides& overrides)
{
    StartupTrace::Scope trace("TStartup::StartRegisterDataSources");
    RegisterProDataSources::Populate();
    RegisterDataSources registration;
    // Every class's provider is put behind a dispatcher of its own, which picks the
    // provider that answers at each call.
    Connect::RegistrationContext context([](const TString& className, Connect::ProviderPtr& provider) {
        return Connect::ProviderPtr(makeRefCnt<Connect::ProviderDispatcher>(className, provider));
    });
    // Both choices must be in the context before Execute, which is given nothing else to work
    // from.
    context.SetOverrideConnectors(overrides);
    context.SetInternalConnectorsOnly(internalOnly);
    registration.Execute(context);
    RegisterShutdown(u"StopRegisterDataSources", [] {});
}

void TStartup::StopRegisterDataSources()
{
}

// Picks the driver directory from the first source that is not empty: the application option, then
// the "Drivers" setting, then a folder under the user's home. A directory that does not exist yet
// is created.
void TStartup::StartDriverRepository()
{
    StartupTrace::Scope trace("TStartup::StartDriverRepository");
    TString dir = qorvane::appoptions::JdbcDriverDir();
    if (dir.isEmpty()) {
        dir = TSettings().GetStringValue(10, u"Drivers", TString());
        if (dir.isEmpty())
            dir = (HomePath() / u"/Library/Qorvane/Drivers").NativeString();
    }

    const TPath path(dir);
    if (!path.IsEmpty() && !DirectoryExists(path)) {
        LogMessage(TLog::Info, TString(u"Creating driver directory ") + path.NativeString());
        try {
            CreateDirectory(path);
        } catch (const QorvaneException& e) {
            LogMessage(TLog::Error, TString(u"An error occurred while creating driver directory. ") + e.CollateMessagesForLog(),
                       e.GetErrorInfo());
            // Clearing the name skips the block below, so AppConfig keeps the drivers directory it
            // had and start-up goes on. Exceptions of other types are not caught here and leave
            // the function.
            dir.clear();
        }
    }

    if (!dir.isEmpty()) {
        LogMessage(TString(u"Using driver directory: ") + dir);
        AppConfig::GetInstance().SetDriversDir(TPath(dir));
    }
}

// Only sets variables; no stop is registered, so nothing on the shutdown stack takes them back.
void TStartup::SetupDataSourcesEnvironmentVariables()
{
    StartupTrace::Scope trace("TStartup::SetupDataSourcesEnvironmentVariables");
    SetupEssbaseEnvironmentVariables();
    SetupVerticaEnvironmentVariables();
    SetupOracleEnvironmentVariables();
    SetupExternalProtocolEnvironmentVariables();
}

void TStartup::StartExternalProtocol()
{
    StartupTrace::Scope trace("TStartup::StartExternalProtocol");
    SetupExternalProtocolEnvironment(1, TString());
    RegisterShutdown(u"StopExternalProtocol", &TStartup::StopExternalProtocol);
}

void TStartup::StopExternalProtocol()
{
}

void TStartup::StartOstra(const TString& first, const TString& second)
{
    StartupTrace::Scope trace("TStartup::StartOstra");
    SetupOstraEnvironment(first, second);
    // The stop takes down this API part only; it makes no call that matches the general
    // environment set up just before.
    SetupOstraAPIEnvironment();
    // Registering comes last, as in the other steps here, so a set-up that throws leaves no stop
    // behind for something that never came up.
    RegisterShutdown(u"StopOstra", &TStartup::StopOstra);
}

void TStartup::StopOstra()
{
    StopOstraAPIEnvironment();
}

void TStartup::StartOracle()
{
    StartupTrace::Scope trace("TStartup::StartOracle");
    SetupOracleEnvironment(); // the protocol server looks at the result itself
    RegisterShutdown(u"StopOracle", &TStartup::StopOracle);
}

void TStartup::StopOracle()
{
}

void TStartup::StartVertica()
{
    StartupTrace::Scope trace("TStartup::StartVertica");
    SetupVerticaEnvironment();
    RegisterShutdown(u"StopVertica", &TStartup::StopVertica);
}

void TStartup::StopVertica()
{
}

void TStartup::StartEssbase()
{
}

void TStartup::StopEssbase()
{
}

void TStartup::StartDataConnectionCustomizations()
{
    StartupTrace::Scope trace("TStartup::StartDataConnectionCustomizations");
    DataConnectionCustomization::LoadCustomizationFiles();
    RegisterShutdown(u"StopDataConnectionCustomizations", &TStartup::StopDataConnectionCustomizations);
}

void TStartup::StopDataConnectionCustomizations()
{
}

void TStartup::StartDataSources()
{
    StartupTrace::Scope trace("TStartup::StartDataSources");
    // Runs first so that AppConfig already has the drivers directory when the source-specific
    // set-ups run.
    StartDriverRepository();
    StartEssbase();
    StartOracle();
    StartVertica();
    StartAutomaticDataModeler();
    StartExternalProtocol();
    // Two empty strings are passed on here; a caller with values of its own has to call StartOstra
    // directly.
    StartOstra(TString(), TString());
    RegisterShutdown(u"StopDataSources", &TStartup::StopDataSources);
}

void TStartup::StopDataSources()
{
    // Goes through the steps in the reverse order of StartDataSources, so what came up last goes
    // down first. The driver directory has no counterpart, because its start leaves nothing to
    // stop. Several of these calls are empty, but keeping them in place preserves the order if one
    // gains work to do.
    StopOstra();
    StopExternalProtocol();
    StopAutomaticDataModeler();
    StopVertica();
    StopOracle();
    StopEssbase();
}
