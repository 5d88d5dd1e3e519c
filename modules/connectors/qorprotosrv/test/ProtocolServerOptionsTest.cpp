/*
 * Runs short command lines through the parser and checks the three places where results land: the
 * returned object, the map of definitions, and the AppConfig and FeatureFlags singletons. The
 * fixture resets the singletons around each test, since they would otherwise carry settings from
 * one test to the next. Within a single test nothing is reset, so several Parse calls build on
 * each other's definitions and flags.
 */
#include "ProtocolServerOptions.h"

#include "qorcore/AppConfig.h"
#include "qorcoredata/FeatureFlags.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>

namespace {

// The first two are the ids behind the feature names used in the override test; the third is given
// there by its number.
constexpr FeatureFlagId kHive = 0x82A38AB5;
constexpr FeatureFlagId kKvs = 0x63004DBB;
constexpr FeatureFlagId kActivity = 0x5D240A34;

class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppConfig::GetInstance().Reset();
        FeatureFlags::GetMutable().ResetAll();
    }
    void TearDown() override
    {
        AppConfig::GetInstance().Reset();
        FeatureFlags::GetMutable().ResetAll();
    }

    // Puts a program path in front, because parsing starts at the second argument. Each call
    // returns a fresh options object, but definitions collect in the shared `map`.
    ProtocolServerOptions Parse(std::initializer_list<const char*> arguments)
    {
        std::vector<TString> args{u"/opt/qorprotosrv"};
        for (const char* a : arguments)
            args.emplace_back(TString::fromUtf8(a));
        ProtocolServerOptions options;
        options.Parse(args, map);
        return options;
    }
    // Copies into a sorted map of standard strings, so a test can compare the complete set with
    // literals whatever order GetAll uses.
    std::map<std::string, std::string> Defined() const
    {
        std::map<std::string, std::string> defined;
        for (const auto& [key, value] : map.GetAll())
            defined[key.toStdString()] = value.toStdString();
        return defined;
    }

    AppOptions::Map map;
};

} // namespace

TEST_F(OptionsTest, ValuedOptionsTakeTheNextArgumentVerbatim)
{
    // The "-c" after "-s" is a value. Read as an option, it would consume "-drivers" and overwrite
    // the callback set by "-C".
    const ProtocolServerOptions o =
        Parse({"-rpath", "/repo", "-RLANG", "de", "-e", "5", "-max_logfiles", "7", "-C", "qor.tcp://localhost:5000",
               "-lc", "fr_FR", "-s", "-c", "-drivers", "-Dnot-a-definition", "-pubkey", "KEY", "-wdc_wlm", "3"});
    EXPECT_EQ(o.repositoryPath, u"/repo");
    EXPECT_EQ(o.repositoryLanguage, u"de");
    EXPECT_EQ(o.edition, 5);
    EXPECT_EQ(o.maxLogFiles, 7u);
    EXPECT_EQ(o.callback, u"qor.tcp://localhost:5000");
    EXPECT_EQ(o.languageCode, u"fr_FR");
    EXPECT_EQ(o.listen, u"-c");                         // taken as the value, even though it looks like an option
    EXPECT_EQ(o.driversDirectory, u"-Dnot-a-definition"); // and never read as a definition
    EXPECT_EQ(o.proxyPublicKey, u"KEY");
    EXPECT_EQ(AppConfig::GetInstance().GetWebDataConnectorWhitelistModeType(), 3);
    EXPECT_TRUE(Defined().empty());
}

TEST_F(OptionsTest, EdgesOfTheCommandLine)
{
    // "-srm" swallows the next argument, so no callback is set.
    ProtocolServerOptions o = Parse({"-srm", "-c", "qor.tcp://localhost:5000"});
    EXPECT_TRUE(o.srm);
    EXPECT_TRUE(o.callback.isEmpty());
    // A valued option as the last argument is ignored.
    o = Parse({"-c", "qor.tcp://localhost:1", "-s"});
    EXPECT_TRUE(o.listen.isEmpty());
    o = Parse({"-srm"});
    // The object is new, so the true value from the first command line cannot linger; with no
    // argument after "-srm" its setter does not run.
    EXPECT_FALSE(o.srm);
    // Defaults, unknown arguments ignored, numbers converted without a check.
    o = Parse({"-unknown", "stray", "-e", "five", "-max_logfiles", "0", "-nlt"});
    // "five" does not parse and yields 0, which replaces the default of 1. "-unknown" consumes
    // nothing, and "stray" is then skipped on its own.
    EXPECT_EQ(o.edition, 0);
    EXPECT_EQ(o.maxLogFiles, 0u);
    EXPECT_TRUE(o.noLogTruncation);
    EXPECT_EQ(Parse({}).edition, 1);
    EXPECT_EQ(Parse({}).maxLogFiles, 1024u);
}

TEST_F(OptionsTest, FlagsTakeEffectAtOnce)
{
    // The returned object is dropped because these flags show up in AppConfig alone.
    Parse({"-TEST", "-needs_qt", "-qorvane_kitrel_desktop", "-is_online", "-is_zelmora"});
    const AppConfig& config = AppConfig::GetInstance();
    EXPECT_TRUE(config.GetTestMode());
    EXPECT_TRUE(config.GetExternalProtocolNeedsWebView());
    EXPECT_TRUE(config.GetIsQorvaneKitrelDesktop());
    EXPECT_TRUE(config.IsOnlineServer());
    EXPECT_EQ(config.GetServerProcessType(), 7);
}

TEST_F(OptionsTest, Definitions)
{
    // "-D", "-D=x" and "/D" have no key and are dropped. "-dlower=1" and "-d" are not definitions
    // because of the lower-case d. "-DOverride" without "=" is stored like a plain key.
    Parse({"-DPlain", "/DSlash=1", "-DKey=a=b", "-DEmpty=", "-D", "-D=x", "/D", "-dlower=1", "-d", "-DOverride"});
    // Comparing the whole map also proves that the dropped arguments left no entry.
    EXPECT_EQ(Defined(), (std::map<std::string, std::string>{
                             {"Plain", "1"}, {"Slash", "1"}, {"Key", "a=b"}, {"Empty", ""}, {"Override", "1"}}));
}

TEST_F(OptionsTest, FeatureOverrides)
{
    // Switched on first, so that the "OFF" below has something to change.
    FeatureFlags::GetMutable().Enable(kKvs);
    // Covers an override by name, one by hexadecimal id, and one with an upper-case state. The
    // empty items, the lone ":" and the unknown "x" must not disturb the others.
    Parse({"-DOverride=HiveConnectionClass,0x5d240a34:on,KVSConnectionClasses:OFF,,:", "-DOverride=x=y"});
    EXPECT_TRUE(FeatureFlags::IsOn(kHive));
    EXPECT_TRUE(FeatureFlags::IsOn(kActivity));
    EXPECT_FALSE(FeatureFlags::IsOn(kKvs));
    EXPECT_TRUE(Defined().empty()); // overrides are not options
    // A later override wins; only "off" in any case disables.
    Parse({"-DOverride=HiveConnectionClass:Off", "-DOverride=KVSConnectionClasses:no"});
    // The first command line left these two flags the other way round, so each check needs a real
    // change.
    EXPECT_FALSE(FeatureFlags::IsOn(kHive));
    EXPECT_TRUE(FeatureFlags::IsOn(kKvs));
}
