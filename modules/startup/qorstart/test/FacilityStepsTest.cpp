/*
 * Checks the steps that start general facilities such as text encoding, settings identity, async
 * tasks, the spatial engine and telemetry. Each test calls start steps, looks at the facility
 * through its own interface, and in most cases calls TStartup::Stop and looks again. Stops run
 * newest first, so facilities go down in the reverse of their start order. The facilities are
 * process-wide, which is why what a test changes outside its steps is put back by hand where it
 * would matter later.
 */
#include "StepTestSupport.h"

#include "qorcore/AppPaths.h"
#include "qorcore/AsyncTaskSystem.h"
#include "qorcore/OEMInfo.h"
#include "qorcore/TelemetryHelper.h"
#include "qorcore/TupleSource.h"
#include "qorcoredata/SpatialEngine.h"
#include "qorcoreplatform/TSettings.h"
#include "qordatamodel/DataConnectionCustomization.h"
#include "qorsys/StaticRepository.h"

#include "qorcoreplatform/TSystem.h"

#include <unicode/locid.h>
#include <unicode/ucnv.h>

#include <QLocale>

#include <atomic>

// The expected values are taken from the running system instead of being fixed, so the test holds
// under whichever locale the machine uses.
TEST_F(StepTest, TextEncodingFollowsTheLocalEncodingAndLocale)
{
    // Debian's ICU is built with UTF-8 as its fixed default converter, so the
    // replacement of a "US-ASCII" default cannot be provoked here; what the step
    // leaves behind can.
    TStartup::StartICU();
    EXPECT_EQ(std::string(ucnv_getDefaultName()), TSystem::Local8BitEncoding());
    EXPECT_EQ(icu::Locale::getDefault(), icu::Locale(QLocale::system().name().toStdString().c_str()));
    TStartup::Stop();
    EXPECT_TRUE(Contains(Trace(), "stop StopICU"));
}

// The OEM names apply only when an organization is supplied and the stored application directory
// equals the running one. With "/elsewhere" stored, the same resources give the standard identity.
TEST_F(StepTest, SettingsIdentityFromOemResources)
{
    const TString appDir = GetAppDirectory(nullptr);
    struct Case {
        const char* name;
        // In the cases below, 1001 supplies the organization and 1003 the application. 1063
        // decides the version: "0" keeps the product version, "1" leaves it empty.
        std::map<int, TString> resources;
        TString storedAppDir;
        TString organization, application, version;
    };
    const TString defaultVersion = GetAppProductVersion(false);
    const Case cases[] = {
        {"standard build", {}, appDir, u"Qorvane", u"Qorvane", defaultVersion},
        {"OEM, same application, version switch 0", {{1001, u"Acme"}, {1003, u"Lens"}, {1063, u"0"}}, appDir, u"Acme", u"Lens", defaultVersion},
        {"OEM, same application, no version", {{1001, u"Acme"}, {1003, u"Lens"}, {1063, u"1"}}, appDir, u"Acme", u"Lens", TString()},
        {"OEM, other application", {{1001, u"Acme"}, {1003, u"Lens"}, {1063, u"1"}}, u"/elsewhere", u"Qorvane", u"Qorvane", defaultVersion},
        {"OEM without organisation", {{1003, u"Lens"}, {1063, u"0"}}, appDir, u"Qorvane", u"Qorvane", defaultVersion},
    };
    for (const Case& c : cases) {
        // Resources and the stored directory must both be in place before StartTSettings, because
        // the step picks the identity from them.
        OEMInfo::Singleton(false).SetResources(c.resources);
        TSettings().SetStringValue(10, TSettings::KeyName(0), c.storedAppDir);
        TStartup::StartTSettings();
        EXPECT_EQ(TSettings::ConfiguredOrganization(), c.organization) << c.name;
        EXPECT_EQ(TSettings::ConfiguredApplication(), c.application) << c.name;
        EXPECT_EQ(TSettings::ConfiguredVersion(), c.version) << c.name;
    }
    // Later tests in the same process must see the standard build again.
    OEMInfo::Singleton(false).SetResources({});
}

TEST_F(StepTest, FacilitiesLiveFromTheirStepToTheirStop)
{
    // Set before StartSpatialEngine, which is expected to hand this directory to the engine.
    AppConfig::GetInstance().SetAppMapProjectionDir(TPath(u"/maps/projx"));
    TStartup::StartInitOnce();
    // Stored only after StartInitOnce has brought the repository up. The lookup at the end shows
    // that the stop drops the entry.
    StaticRepository::Put("kept", std::make_shared<int>(7));
    TStartup::StartAsyncTask();
    TStartup::StartSpatialEngine();
    TStartup::StartQueryCore();
    TStartup::StartAutomaticDataModeler();
    TStartup::StartTelemetryHelper(false);

    EXPECT_EQ(SpatialEngine::GetProjectionDir().ToUtf8(), "/maps/projx");
    EXPECT_TRUE(TelemetryHelper::GetInstance().IsStarted());
    EXPECT_FALSE(TelemetryHelper::GetInstance().SendsImmediately());
    EXPECT_TRUE(IsAutomaticDataModelerSetUp());
    TupleSource source({u"a", u"b"});
    auto records = source.MakeMetadataRecordSource();
    ASSERT_TRUE(records);
    EXPECT_EQ(records->GetColumnNames(), (std::vector<TString>{u"a", u"b"}));
    std::atomic<int> ran{0};
    // get() waits until the task has run, so the counter can be checked right after it.
    AsyncTask::Run([&] { ++ran; }).get();
    EXPECT_EQ(ran, 1);
    EXPECT_GT(AsyncTask::WorkerCount(), 0);

    TStartup::Stop();
    EXPECT_FALSE(TelemetryHelper::GetInstance().IsStarted());
    EXPECT_FALSE(SpatialEngine::IsInitialized());
    EXPECT_FALSE(AsyncTask::IsRunning());
    // After the stop a new task is refused with an exception; it is not queued for a later start.
    EXPECT_THROW(AsyncTask::Run([] {}), LogicException);
    EXPECT_FALSE(StaticRepository::IsInitialized());
    EXPECT_FALSE(StaticRepository::Get("kept"));

    std::vector<std::string> stops;
    for (const auto& line : Trace())
        if (line.starts_with("stop "))
            stops.push_back(line);
    // Exactly the six start calls above in reverse, so a facility is stopped before those started
    // earlier.
    const std::vector<std::string> expected = {
        "stop StopTelemetryHelper", "stop StopAutomaticDataModeler", "stop StopQueryCore",
        "stop StopSpatialEngine",   "stop StopAsyncTask",            "stop StopInitOnce",
    };
    EXPECT_EQ(stops, expected);
}

// The stop drains the queue. No future is waited for before Stop, so the count of 64 right after
// it proves that the stop itself waited for the work.
TEST_F(StepTest, AsyncTasksFinishQueuedWorkBeforeTheStopReturns)
{
    TStartup::StartAsyncTask();
    std::atomic<int> done{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 64; ++i)
        futures.push_back(AsyncTask::Run([&] { ++done; }));
    // An exception in a task stays in its future: it neither breaks the stop nor ends the process,
    // and get() throws it again afterwards.
    futures.push_back(AsyncTask::Run([] { throw std::runtime_error("task failed"); }));
    TStartup::Stop();
    EXPECT_EQ(done, 64);
    EXPECT_THROW(futures.back().get(), std::runtime_error);
}

TEST_F(StepTest, DataConnectionCustomizationsLoad)
{
    TStartup::StartDataConnectionCustomizations();
    EXPECT_TRUE(DataConnectionCustomization::AreCustomizationFilesLoaded());
    TStartup::StartEssbase(); // nothing, and no stop
    TStartup::Stop();
    // The step started first in this test is stopped last, so its line ends the trace.
    EXPECT_EQ(Trace().back(), "stop StopDataConnectionCustomizations");
}
