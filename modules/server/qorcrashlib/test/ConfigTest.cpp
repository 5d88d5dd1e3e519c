#include "Config.h"
#include "ConfigOverrides.h"
#include "ScopedEnv.h"
#include "qorcore/AppConfig.h"
#include "testsupport/CapturedOutput.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

using namespace QorErrorReporting;

namespace {

const TString kKey = u"servercrashupload.value";

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.Set("HOME", dir / "home");
        env.Set("XDG_STATE_HOME", dir / "state");
        std::filesystem::create_directories(dir / "home");
        AppConfig::GetInstance().Reset();
        ConfigOverrides::GetInstance()->Initialize({});
    }
    void TearDown() override { ConfigOverrides::GetInstance()->Initialize({}); }

    // A Config loaded from a file holding `text`.
    Config& Load(const std::string& text)
    {
        const std::string path = dir / ("config" + std::to_string(++files) + ".yml");
        qortest::WriteFile(path, text);
        config.Initialize(TPath(path));
        return config;
    }
    std::string LastPath() const { return dir / ("config" + std::to_string(files) + ".yml"); }
    TString LogDir() const { return TString::fromStdString(dir / "state/Qorvane/Logs"); }

    qortest::TempDir dir;
    qortest::ScopedEnv env;
    Config config;
    int files = 0;
};

std::string ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const QorvaneException& e) {
        return e.GetMessage().toStdString();
    }
    return "(no error)";
}

} // namespace

TEST_F(ConfigFile, LineReaderAndQuoting)
{
    env.Set("QOR_TEST_ROOT", "/srv/root");
    env.Set("QOR_TEST_SUB", "logs");
    struct Case {
        const char* file;
        const char* expected;
        const char16_t* key = u"servercrashupload.value"; // the key read back
    } const cases[] = {
        {"servercrashupload.value: plain", "plain"},
        {"  servercrashupload.value  :   spaced  ", "spaced"},
        {"servercrashupload.value: crlf\r\n", "crlf"},
        {"servercrashupload.value:nosep", ""},
        {"servercrashupload.value: a: b", ""},
        // A comment only in the first column: the key read is the one the line would
        // make if it were not a comment.
        {"# servercrashupload.value: comment", "", u"# servercrashupload.value"},
        {" # servercrashupload.value: not a comment but another key", "not a comment but another key",
         u"# servercrashupload.value"},
        {"---\nservercrashupload.value: after-marker", "after-marker"},
        {"servercrashupload.value: first\nservercrashupload.value: second", "second"},
        {"servercrashupload.value: 'single'", "single"},
        {"servercrashupload.value: \"double\"", "double"},
        {"servercrashupload.value: '\"both\"'", "both"},
        {"servercrashupload.value: \"'inner'\"", "'inner'"},
        {"servercrashupload.value: <%=ENV[QOR_TEST_ROOT]%>/sub", "/srv/root/sub"},
        {"servercrashupload.value: <%=ENV[QOR_TEST_ROOT]%>/<%=ENV[QOR_TEST_SUB]%>/<%=ENV[QOR_TEST_ROOT]%>",
         "/srv/root/logs//srv/root"},
        {"servercrashupload.value: '<%=ENV[QOR_TEST_SUB]%>'", "logs"},
        {"servercrashupload.value: <%=env[QOR_TEST_SUB]%>", "<%=env[QOR_TEST_SUB]%>"},
        {"servercrashupload.value:", ""},
        {"servercrashupload.value: ", ""},
    };
    for (const auto& c : cases) {
        Config fresh;
        qortest::WriteFile(dir / "case.yml", c.file);
        fresh.Initialize(TPath(dir / "case.yml"));
        EXPECT_EQ(fresh.GetSetting(TString(c.key), GetSettingBehavior::Optional).toStdString(), c.expected) << c.file;
    }
}

TEST_F(ConfigFile, EnvironmentReferenceErrors)
{
    env.Unset("QOR_TEST_UNSET");
    env.Set("QOR_TEST_EMPTY", "");
    std::string nine, ten;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "QOR_TEST_V" + std::to_string(i);
        env.Set(name, "v");
        (i < 9 ? nine : ten) += "<%=ENV[" + name + "]%>";
    }
    ten = nine + ten;

    EXPECT_EQ(Load("servercrashupload.value: " + nine).GetSetting(kKey, GetSettingBehavior::Optional), TString(u"vvvvvvvvv"));

    struct Case {
        std::string value;
        const char* message;
    } const cases[] = {
        {"<%=ENV[QOR_TEST_UNSET]%>/x", "contains invalid environment variable(s)"},
        {"<%=ENV[QOR_TEST_EMPTY]%>", "contains invalid environment variable(s)"},
        {"<%=ENV[]%>", "contains invalid environment variable(s)"},
        {ten, "contains too many environment variable"},
    };
    for (const auto& c : cases) {
        Config& loaded = Load("servercrashupload.value: " + c.value); // before LastPath() below
        const std::string expected = "Config setting 'servercrashupload.value' value '" + c.value + "' " + c.message +
                                     ", in config file '" + LastPath() + "'";
        EXPECT_EQ(ErrorOf([&] { loaded.GetSetting(kKey, GetSettingBehavior::Optional); }), expected);
    }
}

TEST_F(ConfigFile, MandatoryDataDirectory)
{
    std::string error = ErrorOf([&] { Load("servercrashupload.other: x").DataDirectory(); });
    EXPECT_EQ(error, "Mandatory config setting 'servercrashupload.data.dir' is missing from config file '" + LastPath() + "'");
    error = ErrorOf([&] { Load("servercrashupload.data.dir: ").DataDirectory(); });
    EXPECT_EQ(error, "Mandatory config setting 'servercrashupload.data.dir' is missing a value from config file '" + LastPath() + "'");
    EXPECT_EQ(Load("servercrashupload.data.dir: ' /var/data' ").DataDirectory(), TPath(u"/var/data"));

    try {
        Load("x: y").GetSetting(u"servercrashupload.data.dir", GetSettingBehavior::MustBePresent);
        FAIL();
    } catch (const QorvaneException& e) {
        EXPECT_EQ(e.GetError().GetId(), 0x8F234597u);
    }
}

TEST_F(ConfigFile, DefaultsWithoutFile)
{
    const Config none;
    EXPECT_EQ(none.GetSetting(u"servercrashupload.data.dir", GetSettingBehavior::MustHaveValue), TString());
    EXPECT_EQ(none.DataDirectory(), TPath(LogDir()) / TPath(u"qorcrashreporter"));
    EXPECT_EQ(none.LogDirectory(), TPath(LogDir()));
    EXPECT_EQ(none.CrashDumpDirectories(), std::vector<TPath>{TPath(LogDir()) / TPath(u"crashdumps")});
    EXPECT_FALSE(none.CrashDumpDirectoriesFollowSymlinks());
    EXPECT_TRUE(none.DeleteCompletedDumps());
    EXPECT_FALSE(none.PreserveUploadedPackages());
    EXPECT_EQ(none.FilenameExclusionRegex(), TString(u".*\\.temp.*"));
    EXPECT_EQ(none.HttpGetTimeout(), 60000);
    EXPECT_EQ(none.HttpPostTimeout(), 60000);
    EXPECT_EQ(none.HttpPutTimeout(), 600000);
    EXPECT_EQ(none.UploadPartSize(), 52428800u);
    EXPECT_EQ(none.UploadBandwidthLimit(), 0u);
    EXPECT_EQ(none.TestControllerName(), TString());
    EXPECT_EQ(none.ProductEdition(), TString(u"Desktop"));
    EXPECT_EQ(none.ProxySettings().port, 0);
    EXPECT_TRUE(none.CrashUploadUrl().IsValid());
    EXPECT_EQ(none.QorvaneErrorReportingEncryptionPublicKeyUrl().path(), QStringLiteral("/crash/key"));
    EXPECT_EQ(none.QorvaneErrorReportingEncryptionPublicKeyUrl().scheme(), QStringLiteral("https"));

    // With ~/Library present the data lives in ~/Library/Qorvane, which is created.
    std::filesystem::create_directories(dir / "home/Library");
    EXPECT_EQ(none.DataDirectory(), TPath(dir / "home/Library/Qorvane/qorcrashreporter"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "home/Library/Qorvane"));
    EXPECT_FALSE(std::filesystem::exists(dir / "home/Library/Qorvane/qorcrashreporter"));
}

// GetSanitizedPath removes the quoting of the file's text. A directory the platform
// computes, or a value that a reference or the command line brings in, keeps every
// character, an apostrophe included.
TEST_F(ConfigFile, OnlyTheFilesOwnTextLosesItsQuoting)
{
    const std::string root = dir / "o'brien";
    env.Set("XDG_STATE_HOME", root + "/state");
    env.Set("HOME", root + "/home");
    env.Set("QOR_TEST_DIR", root + "/env");
    std::filesystem::create_directories(root + "/home/Library");
    const Config none;
    EXPECT_EQ(none.LogDirectory().ToUtf8(), root + "/state/Qorvane/Logs");
    EXPECT_EQ(none.DataDirectory().ToUtf8(), root + "/home/Library/Qorvane/qorcrashreporter");
    EXPECT_EQ(none.CrashDumpDirectories(), std::vector<TPath>{TPath(root + "/state/Qorvane/Logs/crashdumps")});

    Config& c = Load("servercrashupload.log.dir: '<%=ENV[QOR_TEST_DIR]%>/logs'\n"
                     "servercrashupload.data.dir: /srv/it's\n"
                     "servercrashupload.dump.dirs: ['/a', <%=ENV[QOR_TEST_DIR]%>/d]\n");
    EXPECT_EQ(c.LogDirectory().ToUtf8(), root + "/env/logs");
    EXPECT_EQ(c.DataDirectory().ToUtf8(), "/srv/its");
    EXPECT_EQ(c.CrashDumpDirectories(), (std::vector<TPath>{TPath(u"/a"), TPath(root + "/env/d")}));

    ConfigOverrideOptions overrides;
    overrides.crashDumpDirectories = u"[/x/o'neil, /y]";
    ConfigOverrides::GetInstance()->Initialize(overrides);
    EXPECT_EQ(c.CrashDumpDirectories(), (std::vector<TPath>{TPath(u"/x/o'neil"), TPath(u"/y")}));
}

TEST_F(ConfigFile, TypedGetters)
{
    Config& c = Load("servercrashupload.http_get_timeout_in_minutes: 2\n"
                     "servercrashupload.http_post_timeout_in_minutes: abc\n"
                     "servercrashupload.http_put_timeout_in_minutes: 1.5\n"
                     "servercrashupload.upload_part_size_in_bytes: 1048576\n"
                     "servercrashupload.upload_bandwidth_limit_in_bytes: 5000000000\n"
                     "servercrashupload.dump.dirs.follow_symlinks: TRUE\n"
                     "servercrashupload.preserve_upload_packages: yes\n"
                     "servercrashupload.delete_completed_dumps: no\n"
                     "servercrashupload.environment_type: Server\n"
                     "servercrashupload.proxy_server_host: proxy.local\n"
                     "servercrashupload.proxy_server_port: 3128\n"
                     "servercrashupload.proxy_server_username: me\n"
                     "servercrashupload.proxy_server_password: 'p@ss'\n"
                     "servercrashupload.log.dir: \"/var/log/qor\"\n"
                     "servercrashupload.filename_exclusion_regex: .*\\.skip\n");
    EXPECT_EQ(c.HttpGetTimeout(), 120000);
    EXPECT_EQ(c.HttpPostTimeout(), 0);
    EXPECT_EQ(c.HttpPutTimeout(), 90000);
    EXPECT_EQ(c.UploadPartSize(), 5242880u) << "raised to the store's least (see below)";
    EXPECT_EQ(c.UploadBandwidthLimit(), 5000000000u);
    EXPECT_TRUE(c.CrashDumpDirectoriesFollowSymlinks());
    EXPECT_FALSE(c.PreserveUploadedPackages());
    EXPECT_FALSE(c.DeleteCompletedDumps());
    EXPECT_EQ(c.ProductEdition(), TString(u"Server"));
    EXPECT_EQ(c.LogDirectory(), TPath(u"/var/log/qor"));
    EXPECT_EQ(c.FilenameExclusionRegex(), TString(u".*\\.skip"));
    const ProxySettings proxy = c.ProxySettings();
    EXPECT_EQ(proxy.host, TString(u"proxy.local"));
    EXPECT_EQ(proxy.port, 3128);
    EXPECT_EQ(proxy.userName, TString(u"me"));
    EXPECT_EQ(proxy.password, TString(u"p@ss"));
}

TEST_F(ConfigFile, PartSizeThatReadsAsZeroFallsBackToDefault)
{
    for (const char* value : {"0", "abc", "-5"})
        EXPECT_EQ(Load(std::string("servercrashupload.upload_part_size_in_bytes: ") + value).UploadPartSize(), 52428800u) << value;
}

// An object store takes no part but the last under 5 MiB and refuses the completion of such an
// upload on every attempt: a smaller part size is raised to the least one (5 MiB, or the least
// configured for a store that takes smaller parts), with one warning for the configuration
// loaded that names the setting and both sizes. Before, the size configured was used as it was.
TEST_F(ConfigFile, APartSizeUnderTheStoresLeastIsRaisedWithOneWarning)
{
    const std::string key = "servercrashupload.upload_part_size_in_bytes";
    const std::string least = "servercrashupload.upload_part_size_minimum_in_bytes";
    const auto raised = [&](const char* size, std::uint32_t to) {
        return "Config setting '" + key + "' value '" + size + "' is under the least part size of " +
               std::to_string(to) + " bytes that the store takes (for every part but the last, setting '" + least +
               "'); parts of " + std::to_string(to) + " bytes are sent instead.";
    };
    const struct {
        std::string settings;
        std::uint32_t size;
        std::string warning;
    } cases[] = {
        {key + ": 1048576", 5242880, raised("1048576", 5242880)},
        {key + ": 5242879", 5242880, raised("5242879", 5242880)},
        {key + ": 5242880", 5242880, ""},
        {key + ": 4096\n" + least + ": 1024", 4096, ""},
        {key + ": 512\n" + least + ": 1024", 1024, raised("512", 1024)},
        {key + ": 1048576\n" + least + ": 0", 5242880,
         "Config setting '" + least + "' value '0' is not a valid upload part size; the default of 5242880 bytes is "
                                      "used.\n" +
             raised("1048576", 5242880)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Config& config = Load(c.settings + "\n");
        std::uint32_t first = 0, second = 0;
        const std::string out = qortest::StdoutOf([&] {
            first = config.UploadPartSize();
            second = config.UploadPartSize();
        });
        EXPECT_EQ(first, c.size);
        EXPECT_EQ(second, c.size);
        EXPECT_EQ(out, c.warning.empty() ? "" : c.warning + "\n") << "once for the configuration loaded";
    }
}

TEST_F(ConfigFile, DumpDirectoryList)
{
    struct Case {
        const char* value;
        std::vector<const char*> expected; // empty: the default directory
    } const cases[] = {
        {"/one", {"/one"}},
        {"[/a, '/b' ,/c]", {"/a", "/b", "/c"}},
        {"[ /a,, /b, ]", {"/a", "/b"}},
        {"[]", {}},
        {"[ , ]", {}},
    };
    for (const auto& c : cases) {
        std::vector<TPath> expected;
        for (const char* p : c.expected)
            expected.emplace_back(p);
        if (expected.empty())
            expected.push_back(TPath(LogDir()) / TPath(u"crashdumps"));
        EXPECT_EQ(Load(std::string("servercrashupload.dump.dirs: ") + c.value).CrashDumpDirectories(), expected) << c.value;
    }
}

TEST_F(ConfigFile, CommandLineOverridesWin)
{
    Config& c = Load("servercrashupload.dump.dirs: [/a, /b]\n"
                     "servercrashupload.delete_completed_dumps: true\n"
                     "servercrashupload.environment_type: Server\n");
    ConfigOverrideOptions overrides;
    overrides.crashDumpDirectories = u"[/x]";
    overrides.deleteCompletedDumps = u"false";
    overrides.productEdition = u"Cloud";
    ConfigOverrides::GetInstance()->Initialize(overrides);
    EXPECT_EQ(c.CrashDumpDirectories(), std::vector<TPath>{TPath(u"/x")});
    EXPECT_FALSE(c.DeleteCompletedDumps());
    EXPECT_EQ(c.ProductEdition(), TString(u"Cloud"));

    ConfigOverrides::GetInstance()->Initialize({});
    EXPECT_EQ(c.CrashDumpDirectories(), (std::vector<TPath>{TPath(u"/a"), TPath(u"/b")}));
    EXPECT_TRUE(c.DeleteCompletedDumps());
}

TEST_F(ConfigFile, EnvironmentFallbacks)
{
    env.Set("qorcrashreporter_channel", "Beta");
    env.Set("qorcrashreporter_upload_endpoint", "https://upload.test.invalid/base");
    env.Set("qorcrashreporter_rsa_endpoint", "https://key.test.invalid/k");
    env.Set("qorcrashreporter_disable_cert_validation", "True");
    Config& fromEnv = Load("servercrashupload.other: x");
    EXPECT_EQ(fromEnv.Channel(), TString(u"Beta"));
    EXPECT_EQ(fromEnv.CrashUploadUrl().ToString(), TString(u"https://upload.test.invalid/base"));
    EXPECT_EQ(fromEnv.QorvaneErrorReportingEncryptionPublicKeyUrl().ToString(), TString(u"https://key.test.invalid/k"));
    EXPECT_TRUE(fromEnv.DisableCertValidation());

    Config& fromFile = Load("servercrashupload.channel: Internal\n"
                            "servercrashupload.upload_endpoint: https://file.test.invalid\n"
                            "servercrashupload.disable_cert_validation: false\n");
    EXPECT_EQ(fromFile.Channel(), TString(u"Internal"));
    EXPECT_EQ(fromFile.CrashUploadUrl().ToString(), TString(u"https://file.test.invalid"));
    EXPECT_FALSE(fromFile.DisableCertValidation());

    env.Unset("qorcrashreporter_channel");
    env.Unset("qorcrashreporter_disable_cert_validation");
    EXPECT_EQ(Load("x: y").Channel(), TString(u"External"));
    EXPECT_FALSE(config.DisableCertValidation());
}

TEST_F(ConfigFile, LoadsEachPathOnce)
{
    const std::string path = dir / "c.yml";
    qortest::WriteFile(path, "servercrashupload.value: one");
    config.Initialize(TPath(path));
    qortest::WriteFile(path, "servercrashupload.value: two");
    config.Initialize(TPath(path));
    EXPECT_EQ(config.GetSetting(kKey, GetSettingBehavior::Optional), TString(u"one"));

    qortest::WriteFile(dir / "d.yml", "servercrashupload.other: x");
    config.Initialize(TPath(dir / "d.yml"));
    EXPECT_EQ(config.GetSetting(kKey, GetSettingBehavior::Optional), TString());

    // A file that cannot be read fails with the file layer's error.
    EXPECT_THROW(config.Initialize(TPath(dir / "missing.yml")), TPath::Exception);
}

TEST_F(ConfigFile, EmptyPathLoadsDefaultFileFromWorkingDirectory)
{
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Config withoutDefault;
    withoutDefault.Initialize(TPath());
    // Nothing loaded: even a mandatory key answers empty.
    EXPECT_EQ(withoutDefault.GetSetting(u"servercrashupload.data.dir", GetSettingBehavior::MustBePresent), TString());

    qortest::WriteFile(dir / "qorcrashreporter.yml", "servercrashupload.value: default-file");
    Config withDefault;
    withDefault.Initialize(TPath());
    std::filesystem::current_path(previous);
    EXPECT_EQ(withDefault.GetSetting(kKey, GetSettingBehavior::Optional), TString(u"default-file"));
}

// An address no run could use is refused before the run touches anything, in one line that
// names where it came from and what it holds (never its credentials); an address that is
// well formed but unreachable is the service's business, found when the run sends.
TEST_F(ConfigFile, AddressesARunCannotUseAreRefusedNamingTheirSetting)
{
    env.Unset("qorcrashreporter_upload_endpoint");
    env.Unset("qorcrashreporter_rsa_endpoint");
    const std::string upload = "servercrashupload.upload_endpoint";
    const std::string key = "servercrashupload.rsa_endpoint";
    const std::string proxy = "servercrashupload.proxy_server_host";
    const struct {
        std::string setting;
        std::string value;
        std::string refusal; // empty: accepted
    } cases[] = {
        {upload, "https://collector.example:8443/base", ""},
        {upload, "http://127.0.0.1:9", ""},
        {key, "https://[::1]:8443/crash/key", ""},
        {proxy, "proxy.example", ""},
        {proxy, "10.0.0.7", ""},
        {proxy, "::1", ""},
        {upload, "not a url", "The configuration's setting '" + upload + "' is 'not a url', which is no address"},
        {upload, "htps://collector.example", "setting '" + upload + "' is 'htps://collector.example'"},
        {upload, "https://", "setting '" + upload + "' is 'https://'"},
        {upload, "collector.example/crash", "setting '" + upload + "' is 'collector.example/crash'"},
        {key, "ftp://collector.example/key", "setting '" + key + "' is 'ftp://collector.example/key'"},
        {upload, "htps://user:s3cret@collector.example/?sig=t0ken", "setting '" + upload + "' is 'htps://collector.example/?sig=***'"},
        {proxy, "http://proxy.example", "setting '" + proxy + "' is 'http://proxy.example'"},
        {proxy, "proxy.example:3128", "setting '" + proxy + "' is 'proxy.example:3128'"},
        {proxy, "a proxy", "setting '" + proxy + "' is 'a proxy'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting + ": " + c.value);
        Load("servercrashupload.data.dir: " + dir / "data" + "\n" + c.setting + ": " + c.value + "\n");
        const std::string error = ErrorOf([&] { config.CheckAddresses(); });
        if (c.refusal.empty()) {
            EXPECT_EQ(error, "(no error)");
            continue;
        }
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        EXPECT_EQ(error.find("t0ken"), std::string::npos) << error;
    }

    // From the environment, when the setting is empty: the variable is named.
    env.Set("qorcrashreporter_upload_endpoint", "htps://collector.example");
    Load("servercrashupload.data.dir: " + dir / "data" + "\n");
    EXPECT_NE(ErrorOf([&] { config.CheckAddresses(); })
                  .find("The configuration's environment variable 'qorcrashreporter_upload_endpoint' is "
                        "'htps://collector.example'"),
              std::string::npos);
}
