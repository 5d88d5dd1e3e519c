/*
 * Starts and stops the platform services the application rests on: ICU, assertion hooks,
 * asynchronous tasks, the static repository, the query core, the spatial engine, settings and
 * telemetry. Each start does its work and then registers its stop, which either calls the matching
 * shutdown function or has nothing to do. The services live in global state, so the starts hand no
 * objects back. The spatial engine and the settings also read AppConfig, which ties them to the
 * state it has at that moment.
 */
#include "startup/TStartup.h"

#include "qorcore/AppConfig.h"
#include "qorcore/AppPaths.h"
#include "qorcore/AsyncTaskSystem.h"
#include "qorcore/OEMInfo.h"
#include "qorcore/TelemetryHelper.h"
#include "qorcore/TupleSource.h"
#include "qorcoredata/SpatialEngine.h"
#include "qorcoreplatform/TSettings.h"
#include "qorcoreplatform/TSystem.h"
#include "qordatacollections/MetadataRecordSource.h"
#include "qordatamodel/DataConnectionCustomization.h"
#include "qorsys/StartupTrace.h"
#include "qorsys/StaticRepository.h"

#include <unicode/locid.h>
#include <unicode/ucnv.h>

#include <QLocale>

#include <cstring>

// The assertion hooks belong to the crash handler.
void InitializeAssertHooks(bool first, bool second);
// These are declared by hand, so no shared header keeps them in step with the definitions. A
// changed parameter list would show up only at link time.
void DeinitializeAssertHooks();

void TStartup::StartICU()
{
    StartupTrace::Scope trace("TStartup::StartICU");
    // Only the 7-bit default that ICU falls back to in a "C" locale is replaced;
    // a default the user chose is kept.
    const char* current = ucnv_getDefaultName();
    if (current && std::strcmp(current, "US-ASCII") == 0) {
        static const std::string local8Bit = TSystem::Local8BitEncoding(); // ICU keeps the pointer
        ucnv_setDefaultName(local8Bit.c_str());
    }
    UErrorCode status = U_ZERO_ERROR;
    // Qt names the system locale in a form such as "de_DE", which ICU accepts as a locale
    // identifier, so both libraries work with the same locale.
    icu::Locale::setDefault(icu::Locale(TString(QLocale::system().name()).toStdString().c_str()), status);
    // The names are read back from ICU, so the trace shows what is in effect and not merely what
    // was requested.
    StartupTrace::Record(std::string("ICU converter ") + ucnv_getDefaultName() + ", locale " +
                         icu::Locale::getDefault().getName());
    RegisterShutdown(u"StopICU", &TStartup::StopICU);
}

void TStartup::StopICU()
{
}

void TStartup::StartAssertHooks(bool first, bool second)
{
    StartupTrace::Scope trace("TStartup::StartAssertHooks");
    InitializeAssertHooks(first, second);
    RegisterShutdown(u"StopAssertHooks", &TStartup::StopAssertHooks);
}

void TStartup::StopAssertHooks()
{
    DeinitializeAssertHooks();
}

void TStartup::StartAsyncTask()
{
    StartupTrace::Scope trace("TStartup::StartAsyncTask");
    InitializeAsyncTask(0);
    RegisterShutdown(u"StopAsyncTask", &TStartup::StopAsyncTask);
}

void TStartup::StopAsyncTask()
{
    DeinitializeAsyncTask();
}

void TStartup::StartAutomaticDataModeler()
{
    StartupTrace::Scope trace("TStartup::StartAutomaticDataModeler");
    SetupAutomaticDataModeler();
    RegisterShutdown(u"StopAutomaticDataModeler", &TStartup::StopAutomaticDataModeler);
}

void TStartup::StopAutomaticDataModeler()
{
}

void TStartup::StartInitOnce()
{
    StartupTrace::Scope trace("TStartup::StartInitOnce");
    InitializeStaticRepository();
    RegisterShutdown(u"StopInitOnce", &TStartup::StopInitOnce);
}

void TStartup::StopInitOnce()
{
    DeinitializeStaticRepository();
}

void TStartup::StartQueryCore()
{
    StartupTrace::Scope trace("TStartup::StartQueryCore");
    // StopQueryCore does not take this factory away again, so it stays installed after the stop.
    TupleSource::SetMetadataRecordSourceFactory(&MakeMetadataRecordSource);
    RegisterShutdown(u"StopQueryCore", &TStartup::StopQueryCore);
}

void TStartup::StopQueryCore()
{
}

void TStartup::StartSpatialEngine()
{
    StartupTrace::Scope trace("TStartup::StartSpatialEngine");
    // The directory is read at this moment, so the AppConfig step that sets it has to run earlier.
    SpatialEngine::Initialize(AppConfig::GetInstance().GetAppMapProjectionDir());
    RegisterShutdown(u"StopSpatialEngine", &TStartup::StopSpatialEngine);
}

void TStartup::StopSpatialEngine()
{
    SpatialEngine::Shutdown();
}

// Decides under which organization and application names settings are kept. The OEM names are
// tried first and hold only if the settings found under them belong to this very installation;
// otherwise the product's own names are used.
void TStartup::StartTSettings()
{
    StartupTrace::Scope trace("TStartup::StartTSettings");
    bool configured = false;
    OEMInfo& oem = OEMInfo::Singleton(false);
    TString organization, application, versionSwitch;
    // All three strings are needed; the first one missing ends the attempt and leaves configured
    // false.
    if (oem.GetResourceString(1001, organization) && oem.GetResourceString(1003, application) &&
        oem.GetResourceString(1063, versionSwitch)) {
        // A switch of "0" keeps the product version in the configuration, and any other value
        // leaves the version empty.
        const TString version = versionSwitch == u"0" ? GetAppProductVersion(false) : TString();
        // This is provisional, but it has to come before the lookup below, which is meant to read
        // from the OEM settings.
        TSettings::Configure(organization, application, version);
        const TSettings settings{TString(), TString()};
        const TString stored = settings.GetStringValue(10, TSettings::KeyName(0), TString());
        // If the stored application directory is /opt/one and the program runs from /opt/two, the
        // settings belong to another installation and the OEM names are rejected.
        configured = TPath(stored) == TPath(GetAppDirectory(nullptr));
    }
    // Replaces the provisional OEM configuration as well, so both a missing string and a directory
    // mismatch end up here.
    if (!configured)
        TSettings::Configure(TApplication::ORGANIZATION, AppConfig::GetInstance().GetAppTitle(0), GetAppProductVersion(false));
    StartupTrace::Record("+ TSettings " + TSettings::ConfiguredOrganization().toStdString() + "/" +
                         TSettings::ConfiguredApplication().toStdString());
    RegisterShutdown(u"StopTSettings", &TStartup::StopTSettings);
}

void TStartup::StopTSettings()
{
}

void TStartup::StartTelemetryHelper(bool flag)
{
    StartupTrace::Scope trace("TStartup::StartTelemetryHelper");
    TelemetryHelper::GetInstance().Start(flag);
    // Reached only after Start has returned, so if it throws, no Shutdown is scheduled for the
    // helper.
    RegisterShutdown(u"StopTelemetryHelper", &TStartup::StopTelemetryHelper);
}

void TStartup::StopTelemetryHelper()
{
    TelemetryHelper::GetInstance().Shutdown();
}
