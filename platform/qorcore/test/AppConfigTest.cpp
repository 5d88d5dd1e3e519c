/*
 * Tests option keys and maps, the directories derived from the environment, feature flags from the
 * table and from the environment, and lock files. AppConfig, the flags and the environment are
 * shared by the whole process, so tests reset the configuration before they rely on it and change
 * variables through ScopedEnv. File tests work in temporary directories of their own, to which
 * HOME or the XDG variables are pointed where a path is derived from them.
 */
#include "qorcore/AppConfig.h"
#include "qorcore/RemoteFeatureFlags.h"
#include "qorcore/TLockFile.h"
#include "qorcoreplatform/TFile.h"
#include "qorcoreplatform/TSettings.h"
#include "qorcoredata/FeatureFlags.h"
#include "testsupport/PasswordDatabaseHome.h"
#include "testsupport/PlantedLinks.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

const TString& LogLevelKeyFromOtherUnit();

namespace {

// Sets a variable for one scope. A variable that was missing before is removed again rather than
// left empty, and nested objects for one name unwind in reverse order. The name is kept as a
// pointer, so it must outlive the object; the tests pass literals.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        // Copied at once, because the setenv below may invalidate the text getenv returned.
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

} // namespace

TEST(AppOptions, KeysAreTheirOwnNames)
{
    const auto& keys = AppOptions::AllKeys();
    ASSERT_EQ(keys.size(), 98u);
    EXPECT_EQ(keys.front(), TString(u"AllDataConnections"));
    EXPECT_EQ(keys.back(), TString(u"LocalWdcDev"));
    EXPECT_EQ(AppOptions::ODBCTracingName, TString(u"ODBCTracingName"));
    // A set drops duplicates, so equal sizes mean that no two keys share a name.
    EXPECT_EQ(std::set<TString>(keys.begin(), keys.end()).size(), keys.size());

    // Copies from two source files find one entry.
    AppOptions::Map map;
    map.SetOption(AppOptions::LogLevel, u"warn");
    // The two copies have different addresses, so the lookup below succeeds only if the map
    // compares keys by value.
    EXPECT_NE(&LogLevelKeyFromOtherUnit(), &AppOptions::LogLevel);
    EXPECT_EQ(map.GetOptionValue(LogLevelKeyFromOtherUnit(), u"info"), TString(u"warn"));
}

TEST(AppOptions, MapValues)
{
    AppOptions::Map map;
    EXPECT_FALSE(map.IsOptionSet(AppOptions::LogCallStack));
    EXPECT_TRUE(map.GetOptionValueBool(AppOptions::LogCallStack, true));
    // An option that is set to empty text counts as true, like a switch given without a value, and
    // "FALSE" shows that case does not matter.
    const std::pair<const char16_t*, bool> bools[] = {{u"", true}, {u"true", true}, {u"1", true}, {u"FALSE", false}, {u"0", false}, {u"off", false}};
    for (const auto& [text, expected] : bools) {
        map.SetOption(AppOptions::LogCallStack, text);
        // The default passed is the opposite of the expected value, so a fallback to it cannot
        // pass: for "off" the default is true and the result must be false.
        EXPECT_EQ(map.GetOptionValueBool(AppOptions::LogCallStack, !expected), expected) << TString(text).toStdString();
    }
    map.SetOption(AppOptions::CrashDumpsDir, u"/tmp/d");
    EXPECT_EQ(map.GetOptionPath(AppOptions::CrashDumpsDir).NativeString(), TString(u"/tmp/d"));
}

TEST(AppConfig, DirectoriesFollowTheEnvironment)
{
    qortest::TempDir dir;
    AppConfig& config = AppConfig::GetInstance();
    // The instance is shared by the process; options left by an earlier test would override the
    // directories checked here.
    config.Reset();
    {
        ScopedEnv home("HOME", dir.str());
        ::unsetenv("XDG_STATE_HOME");
        EXPECT_EQ(config.LogGetDir().ToUtf8(), dir.str() + "/.local/state/Qorvane/Logs");
        // XDG_STATE_HOME wins over HOME and replaces the whole ".local/state" part: the path
        // becomes <dir>/state/Qorvane/Logs.
        ScopedEnv state("XDG_STATE_HOME", dir / "state");
        EXPECT_EQ(config.LogGetDir().ToUtf8(), dir.str() + "/state/Qorvane/Logs");
        EXPECT_EQ(config.GetCrashDumpsDefaultDir().ToUtf8(), dir.str() + "/state/Qorvane/Logs/crashdumps");

        AppOptions::Map options;
        options.SetOption(AppOptions::LogDir, TString::fromStdString(dir / "explicit"));
        config.SetAppOptions(options);
        // An explicit option beats both variables and is taken as it stands, without
        // "Qorvane/Logs" appended.
        EXPECT_EQ(config.LogGetDir().ToUtf8(), dir / "explicit");

        // Set before the first TSettings is made, so that the write below lands in the temporary
        // directory and not in the user's own settings.
        ScopedEnv xdgConfig("XDG_CONFIG_HOME", dir / "config");
        EXPECT_EQ(TSettings::StorePath().ToUtf8(), dir.str() + "/config/Qorvane/Settings.ini");
        TSettings settings;
        EXPECT_EQ(settings.GetStringValue(37, u"LogLevel", u"info"), TString(u"info"));
        settings.SetStringValue(37, u"LogLevel", u"warn");
        // A new object reads the value, which shows that it went to the shared store and not just
        // into `settings`.
        EXPECT_EQ(TSettings().GetStringValue(37, u"LogLevel", u"info"), TString(u"warn"));
        EXPECT_EQ(TSettings().GetStringValue(10, u"LogLevel", u"none"), TString(u"none")); // groups are apart
    }
    config.Reset();
    EXPECT_FALSE(config.GetAppOptions().IsOptionSet(AppOptions::LogDir));
}

TEST(FeatureFlags, LookupByNameOrHexAndOverrides)
{
    const auto& lookup = GetDefaultFeatureIdLookup();
    EXPECT_EQ(lookup.GetId(u"DisableAdditionalClientSideEncryption"), 0x314434D8u);
    EXPECT_EQ(lookup.GetId(u"disableadditionalclientsideencryption"), 0x314434D8u);
    EXPECT_EQ(lookup.GetId(u"0x314434d8"), 0x314434D8u);
    EXPECT_EQ(lookup.GetId(u"0XABCDEF01"), 0xABCDEF01u);
    EXPECT_EQ(lookup.GetId(u"NoSuchFlag"), 0u);
    // Zero means "not found". A prefix without digits gives it, and so do nine hex digits, which
    // do not fit a 32-bit id.
    EXPECT_EQ(lookup.GetId(u"0x"), 0u);
    EXPECT_EQ(lookup.GetId(u"0x123456789"), 0u);

    EXPECT_FALSE(FeatureFlags::IsOn(0x314434D8));
    FeatureFlags::GetMutable().Enable(0x314434D8);
    EXPECT_TRUE(FeatureFlags::IsOn(0x314434D8));
    FeatureFlags::GetMutable().ResetAll();
    EXPECT_FALSE(FeatureFlags::IsOn(0x314434D8));

    std::set<FeatureFlagId> ids;
    // insert reports false for an id already seen, so two flags with one id fail under the second
    // one's name.
    for (const auto& f : FeatureFlags::Table())
        EXPECT_TRUE(ids.insert(f.id).second) << f.name;
}

TEST(RemoteFeatureFlags, EnvironmentAndSetter)
{
    // The list holds two usable ids; the space, the lower-case digits, the empty entry and the
    // word must not keep either from being read.
    ScopedEnv env("QOR_REMOTE_FEATURE_FLAGS", "0x4C958D21, 0x2b4123f2,,junk");
    RemoteFeatureFlags::Reset();
    EXPECT_TRUE(RemoteFeatureFlags::IsOn(0x4C958D21));
    EXPECT_TRUE(RemoteFeatureFlags::IsOn(0x2B4123F2));
    EXPECT_FALSE(RemoteFeatureFlags::IsOn(0x723A7DCB));
    RemoteFeatureFlags::Set(0x723A7DCB, true);
    // Set has to win over the environment in both directions: this id is on in the list and goes
    // off.
    RemoteFeatureFlags::Set(0x4C958D21, false);
    EXPECT_TRUE(RemoteFeatureFlags::IsOn(0x723A7DCB));
    EXPECT_FALSE(RemoteFeatureFlags::IsOn(0x4C958D21));
    ::unsetenv("QOR_REMOTE_FEATURE_FLAGS");
    RemoteFeatureFlags::Reset();
    EXPECT_FALSE(RemoteFeatureFlags::IsOn(0x2B4123F2));
}

TEST(TLockFile, HeldLockIsRefusedAndFileKept)
{
    qortest::TempDir dir;
    const TPath path(dir / "qorcrashreporter.lock");
    {
        TLockFile first(path);
        try {
            // The refusal must hold between two objects in one process, which POSIX record locks
            // (fcntl) would not give, as they belong to the process.
            TLockFile second(path);
            FAIL() << "second lock taken";
        } catch (const TPath::Exception& e) {
            EXPECT_TRUE(e.GetMessage().startsWith(u"TLockFile: "));
        }
    }
    EXPECT_TRUE(FileExists(path));
    TLockFile again(path); // free once the first holder is gone
    try {
        TLockFile missingDir(TPath(dir / "no/such/dir.lock"));
        FAIL() << "lock in a missing directory";
    } catch (const TPath::Exception& e) {
        // The prefix tells the two failures apart: "TLockFile: " for a lock already held,
        // "TFilesystem: " for a file that cannot be opened.
        EXPECT_TRUE(e.GetMessage().startsWith(u"TFilesystem: "));
    }
    struct stat st{};
    ASSERT_EQ(::lstat(path.NativeBytes().c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, so exactly 0600 is required.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(TLockFile, ALinkAtItsNameIsRefusedNotFollowed)
{
    qortest::TempDir dir;
    const qortest::PlantedLinks links(dir.path());
    ASSERT_TRUE(links.At(dir / "to-victim.lock"));
    // This link points to a file that does not exist; an open that followed it and created files
    // would leave "made" behind, which the last check looks for.
    ASSERT_EQ(::symlink((dir / "made").c_str(), (dir / "dangling.lock").c_str()), 0);
    for (const char* name : {"to-victim.lock", "dangling.lock"}) {
        try {
            TLockFile lock(TPath(dir / name));
            // Not FAIL(), which would return from the test before the second name is tried.
            ADD_FAILURE() << name << " locked through a link";
        } catch (const TPath::Exception& e) {
            EXPECT_FALSE(e.GetMessage().contains(u"TLockFile")) << name;
        }
    }
    EXPECT_TRUE(links.VictimUntouched());
    EXPECT_FALSE(std::filesystem::exists(dir / "made"));
}

TEST(AppConfig, WithoutHomeVariablesThePasswordDatabaseGivesTheDirectories)
{
    const qortest::TempDir databaseHome;
    const qortest::PasswordDatabaseHome database(databaseHome.str());
    // ScopedEnv is used here to remember the old value; the unsetenv after it makes the variable
    // truly missing, which is a different case from an empty one.
    ScopedEnv noHome("HOME", "");
    ::unsetenv("HOME");
    ScopedEnv noState("XDG_STATE_HOME", "");
    ::unsetenv("XDG_STATE_HOME");
    ScopedEnv noConfig("XDG_CONFIG_HOME", "");
    ::unsetenv("XDG_CONFIG_HOME");
    AppConfig& config = AppConfig::GetInstance();
    config.Reset();
    EXPECT_EQ(config.LogGetDir().ToUtf8(), databaseHome / ".local/state/Qorvane/Logs");
    EXPECT_EQ(TSettings::StorePath().ToUtf8(), databaseHome / ".config/Qorvane/Settings.ini");
}
