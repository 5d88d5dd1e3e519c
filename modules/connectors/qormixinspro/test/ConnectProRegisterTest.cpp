/*
 * Runs the registration of the connector classes against a registry and compares the result with
 * the table in expected::Registrations(). FillPlatform gives a context one recording provider per
 * class name, Settings switches flags and test mode, and Settings::Holds works out from the same
 * values which rows should be registered. The later tests go through Populate and the platform's
 * own Execute instead of calling Pro::Register directly. Flags, test mode and the installed
 * registration object are process-wide, so they have to be reset between cases.
 */
#include "infrastructure/ConnectProRegister.h"

#include "ExpectedRegistrations.h"
#include "RecordingProvider.h"
#include "infrastructure/ConnectProviderDispatcher.h"
#include "qorcore/AppConfig.h"
#include "qorcore/RemoteFeatureFlags.h"
#include "qorcoredata/FeatureFlags.h"
#include "qormixins/RegistrationContext.h"

#include <gtest/gtest.h>

using namespace Connect;
using expected::When;

namespace {

// The first four ids are looked up among the local flags, kRemoteS3 among the remote ones; an id
// put in the wrong list of Settings has no effect on Holds.
constexpr FeatureFlagId kAthenaBase = 0x1054FE36;
constexpr FeatureFlagId kRedshiftBase = 0xB7407EE4;
constexpr FeatureFlagId kHive = 0x82A38AB5;
constexpr FeatureFlagId kKVS = 0x63004DBB;
constexpr FeatureFlagId kRemoteS3 = 0xE75D799C;

// One combination of flags and test mode. Apply puts it into the process and Holds predicts from
// it, so both must be used on the same object.
struct Settings {
    std::vector<FeatureFlagId> local;
    std::vector<FeatureFlagId> remote;
    bool testMode = false;

    // Reads the struct's own list, not FeatureFlags, so the expectation does not depend on the
    // flag store.
    bool Local(FeatureFlagId id) const { return std::find(local.begin(), local.end(), id) != local.end(); }
    bool Remote(FeatureFlagId id) const { return std::find(remote.begin(), remote.end(), id) != remote.end(); }

    // Tells whether a row with this condition should be registered under these settings. The
    // switch has no default, so compilers can warn when a new When value lacks a case; until it
    // gets one, such a value counts as not registered.
    bool Holds(When when) const
    {
        switch (when) {
        case When::Always: return true;
        case When::AthenaBaseOn: return Local(kAthenaBase);
        case When::AthenaBaseOff: return !Local(kAthenaBase);
        case When::RemoteS3OrTest: return Remote(kRemoteS3) || testMode;
        case When::HiveOrTest: return Local(kHive) || testMode;
        case When::RedshiftBaseOn: return Local(kRedshiftBase);
        case When::RedshiftBaseOff: return !Local(kRedshiftBase);
        case When::KVSOrTest: return Local(kKVS) || testMode;
        }
        return false;
    }

    // Flags are only switched on, never off, so whatever an earlier case enabled must be reset
    // first. Test mode is set either way.
    void Apply() const
    {
        for (FeatureFlagId id : local)
            FeatureFlags::GetMutable().Enable(id);
        for (FeatureFlagId id : remote)
            RemoteFeatureFlags::Set(id, true);
        AppConfig::GetInstance().SetTestMode(testMode);
    }
};

class RegisterTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        FeatureFlags::GetMutable().ResetAll();
        RemoteFeatureFlags::Reset();
        AppConfig::GetInstance().SetTestMode(false);
        // Without this, the object that Populate installs would still be in place when the next
        // test starts.
        RegisterDataSources::extraDataSources = nullptr;
    }

    // A context whose platform holds a recording provider for every class name of the
    // table but `missing`.
    void FillPlatform(RegistrationContext& context, const TString& missing = {})
    {
        // Rows that the current settings do not register are filled too, so a test can check that
        // their providers stay untouched.
        for (const expected::Registration& row : expected::Registrations()) {
            if (row.className != missing) {
                auto provider = makeRefCnt<qortest::RecordingProvider>(TString(row.className).toStdString());
                // Kept so that tests can compare provider identity later, not just names.
                platform[row.className] = provider;
                context.AddPlatformProvider(row.className, provider);
            }
        }
    }

    ProviderRegistry registry;
    std::unordered_map<TString, ProviderPtr> platform;
};

} // namespace

// The registered classes, in order, for all flags off, test mode, each conditional
// class alone and everything on; each with its own delegate class wrapped around the
// platform's provider of the same name.
TEST_F(RegisterTest, RegistersTheTableForEachSetting)
{
    // The table has 50 rows, but at most 48 can be registered at once: athena excludes
    // athena_base, and redshift excludes redshift_base.
    ASSERT_EQ(expected::Registrations().size(), 50u);
    struct Case {
        const char* what;
        Settings settings;
        size_t count;
    };
    // With all off, 42 unconditional rows plus athena and redshift give 44. Test mode adds
    // amazon-s3, hive, kvs and kvsreference, hence 48. The two base flags swap one name for
    // another and leave the count at 44.
    const Case cases[] = {
        {"all off", {{}, {}}, 44},
        {"test mode", {{}, {}, true}, 48},
        {"athena_base", {{kAthenaBase}, {}}, 44},
        {"redshift_base", {{kRedshiftBase}, {}}, 44},
        {"amazon-s3 by its remote flag", {{}, {kRemoteS3}}, 45},
        {"hive", {{kHive}, {}}, 45},
        {"kvs and kvsreference", {{kKVS}, {}}, 46},
        {"everything", {{kAthenaBase, kRedshiftBase, kHive, kKVS}, {kRemoteS3}, true}, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases run inside one test, so the fixture's cleanup between tests does not help
        // here; flags and registry are reset by hand before the next settings are applied.
        TearDown();
        registry.Clear();
        c.settings.Apply();
        // No factory is given, so the delegates wrap the platform's providers directly, which the
        // identity check below relies on.
        RegistrationContext context({}, registry);
        FillPlatform(context);

        Pro::Register(context);

        std::vector<TString> want;
        for (const expected::Registration& row : expected::Registrations()) {
            if (c.settings.Holds(row.when))
                want.push_back(row.className);
        }
        // The fixed count guards the expectation itself: a mistake in Holds would otherwise change
        // `want` unnoticed. The vector comparison after it also checks order and duplicates.
        EXPECT_EQ(want.size(), c.count);
        EXPECT_EQ(registry.RegisteredClasses(), want);
        for (const expected::Registration& row : expected::Registrations()) {
            const ProviderPtr now = registry.Find(row.className);
            if (!c.settings.Holds(row.when)) {
                EXPECT_EQ(now, platform[row.className]) << "not registered, left alone";
                continue;
            }
            EXPECT_TRUE(row.isDelegate(now.get())) << TString(row.className).toStdString() << " is not a "
                                                   << row.delegateClass;
            EXPECT_EQ(now->GetDelegate(), platform[row.className].get());
        }
    }
}

// The two gaps fail at different points: a missing netezza is caught by the registration's own
// assertion, a missing aurora by the delegate that would have wrapped it.
TEST_F(RegisterTest, MissingProvidersEndTheTable)
{
    {
        RegistrationContext context({}, registry);
        FillPlatform(context, u"netezza");
        try {
            Pro::Register(context);
            FAIL() << "registered without netezza";
        } catch (const LogicException& e) {
            EXPECT_EQ(e.GetMessage(), TString(u"prov"));
            EXPECT_EQ(e.GetSource(), "ConnectProRegister");
            EXPECT_EQ(e.GetLine(), 857);
            EXPECT_EQ(e.GetError().GetId(), 0xA8A30477u);
            EXPECT_EQ(e.GetErrorName(), TString(u"LogicException_LogicAssert_0xA8A30477"));
        }
        // netezza is the first row, so nothing has been registered when the exception leaves.
        EXPECT_TRUE(registry.RegisteredClasses().empty());
    }
    registry.Clear();
    {
        RegistrationContext context({}, registry);
        FillPlatform(context, u"aurora");
        try {
            Pro::Register(context);
            FAIL() << "registered without aurora";
        } catch (const LogicException& e) {
            EXPECT_EQ(e.GetMessage(), TString(u"m_delegate"));
        }
        // Rows before the gap stay registered; there is no rollback. With all flags off these are
        // netezza, athena and googlebigquery, since athena_base and amazon-s3 are skipped.
        EXPECT_EQ(registry.RegisteredClasses(), (std::vector<TString>{u"netezza", u"athena", u"googlebigquery"}));
    }
}

TEST_F(RegisterTest, PopulateInstallsOneObject)
{
    // The count is static and may already have been raised by other tests, so only the difference
    // is checked.
    const int before = RegisterDataSources::DataSourceOptionsRegistrationCount();
    RegisterProDataSources::Populate();
    RegisterDataSources* first = RegisterDataSources::extraDataSources;
    RegisterProDataSources::Populate();
    EXPECT_EQ(RegisterDataSources::extraDataSources, first);
    EXPECT_NE(dynamic_cast<RegisterProDataSources*>(first), nullptr);
    EXPECT_EQ(RegisterDataSources::DataSourceOptionsRegistrationCount(), before + 2);

    RegistrationContext context({}, registry);
    FillPlatform(context);
    // Registering through the installed object must give the same 44 classes as calling
    // Pro::Register with everything off.
    EXPECT_TRUE(first->RegisterAll(context));
    EXPECT_EQ(registry.RegisteredClasses().size(), 44u);
}

// What the data-source start-up step does: install the registration object, then run
// the platform's registration with a context whose factory puts a dispatcher in
// front of every class.
TEST_F(RegisterTest, PlatformRegistrationPutsADispatcherUnderEveryDelegate)
{
    // Populate has to come before Execute, which can only use a registration object that is
    // already installed.
    RegisterProDataSources::Populate();
    RegistrationContext context(
        [](const TString& className, ProviderPtr& provider) -> ProviderPtr {
            return makeRefCnt<ProviderDispatcher>(className, provider);
        },
        registry);
    RegisterDataSources().Execute(context);

    const std::vector<TString> classes = registry.RegisteredClasses();
    ASSERT_EQ(classes.size(), 44u);
    for (const TString& name : classes) {
        // The registered object is the delegate, so the dispatcher is found one level down,
        // through GetDelegate.
        auto* dispatcher = dynamic_cast<ProviderDispatcher*>(registry.Find(name)->GetDelegate());
        ASSERT_NE(dispatcher, nullptr) << name.toStdString();
        EXPECT_EQ(dispatcher->GetClassName(), name);
    }
    // hive's flag and test mode are off, so no delegate lies on top and the cast is applied to the
    // registry's object itself.
    auto* hive = dynamic_cast<ProviderDispatcher*>(registry.Find(u"hive").get());
    ASSERT_NE(hive, nullptr) << "a class the table did not register keeps its dispatcher";

    // Questions reach the platform's provider through delegate and dispatcher.
    const ProviderPtr oracle = registry.Find(u"oracle");
    EXPECT_FALSE(oracle->CanInstantiateProtocol());
    EXPECT_FALSE(oracle->GetProtocolConstructor());
    // This answer comes from OracleProviderDelegate's own table and does not go down to the
    // dispatcher.
    EXPECT_EQ(oracle->GetSupportedAuthOptions().begin()->second, TString(u"RDBMS"));
    // The getter must hand out a callable function, as calling an empty std::function would throw;
    // it is the connection built by it that is null.
    EXPECT_FALSE(oracle->GetDataConnectionConstructor()(AttributeMap{}));
}
