/*
 * Turns one loaded YAML file's flat key table into typed answers for the crash reporter. A plain
 * getter looks up its key, trims the outer quotes and then expands environment references; path
 * getters take the text before expansion, so that they can strip its quoting first. Fallbacks hang
 * on emptiness: with Optional, an absent key and an empty value look the same, and the next source
 * (environment variable, platform directory or built-in value) is asked. The object keeps the
 * recorded path, the table and the warnings already given, but no computed answers, so loading
 * another file changes what later calls return.
 */
#include "Config.h"

#include "ConfigOverrides.h"
#include "Filesystem.h"
#include "Logger.h"
#include "qorcore/AppConfig.h"
#include "qorcoreplatform/TSystem.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

#ifndef QOR_COLLECTION_SERVICE_URL
#error "QOR_COLLECTION_SERVICE_URL names the built-in collection service; the build sets it"
#endif

namespace QorErrorReporting {

namespace {

const TString kDefaultConfigFileName = u"qorcrashreporter.yml";
const QChar kListDelimiter = u',';
// A reference is this prefix, a variable name and the suffix. Expanded() looks for the prefix
// alone as a cheap test before the regular expression runs.
const TString kEnvPrefix = u"<%=ENV[";
const TString kEnvSuffix = u"]%>";
const TString kDesktopProductEdition = u"Desktop";
// Passes of reference expansion; reaching it is an error, so nine references expand.
constexpr int kMaxEnvironmentPasses = 10;

// Asked through EnvironmentOr only when the matching setting is empty, so the file wins over the
// environment.
const TString kEnvChannel = u"qorcrashreporter_channel";
const TString kEnvUploadEndpoint = u"qorcrashreporter_upload_endpoint";
const TString kEnvRsaEndpoint = u"qorcrashreporter_rsa_endpoint";
const TString kEnvDisableCertValidation = u"qorcrashreporter_disable_cert_validation";

// The dots are part of the key and imply no nesting: lookup is by the whole string, so
// "servercrashupload.dump.dirs" and "servercrashupload.dump.dirs.follow_symlinks" are two
// unrelated entries.
const TString kKeyProxyHost = u"servercrashupload.proxy_server_host";
const TString kKeyProxyPort = u"servercrashupload.proxy_server_port";
const TString kKeyProxyUserName = u"servercrashupload.proxy_server_username";
const TString kKeyProxyPassword = u"servercrashupload.proxy_server_password";
const TString kKeyRsaPublicKeyFile = u"servercrashupload.rsa_public_key_file";
const TString kKeyLogDir = u"servercrashupload.log.dir";
const TString kKeyDataDir = u"servercrashupload.data.dir";
const TString kKeyDumpDirs = u"servercrashupload.dump.dirs";
const TString kKeyFollowSymlinks = u"servercrashupload.dump.dirs.follow_symlinks";
const TString kKeyRsaEndpoint = u"servercrashupload.rsa_endpoint";
const TString kKeyUploadEndpoint = u"servercrashupload.upload_endpoint";
const TString kKeyEnvironmentType = u"servercrashupload.environment_type";
const TString kKeyChannel = u"servercrashupload.channel";
const TString kKeyPreserveUploadPackages = u"servercrashupload.preserve_upload_packages";
const TString kKeyDisableCertValidation = u"servercrashupload.disable_cert_validation";
const TString kKeyHttpGetTimeout = u"servercrashupload.http_get_timeout_in_minutes";
const TString kKeyHttpPostTimeout = u"servercrashupload.http_post_timeout_in_minutes";
const TString kKeyHttpPutTimeout = u"servercrashupload.http_put_timeout_in_minutes";
const TString kKeyUploadPartSize = u"servercrashupload.upload_part_size_in_bytes";
const TString kKeyUploadPartSizeMinimum = u"servercrashupload.upload_part_size_minimum_in_bytes";
const TString kKeyUploadBandwidthLimit = u"servercrashupload.upload_bandwidth_limit_in_bytes";
const TString kKeyTestControllerName = u"servercrashupload.test_controller_name";
const TString kKeyDeleteCompletedDumps = u"servercrashupload.delete_completed_dumps";
const TString kKeyFilenameExclusionRegex = u"servercrashupload.filename_exclusion_regex";

// Strips every repeat of one character from the chosen ends, not just one: "''a''" gives "a". Text
// made up of that character alone gives an empty string, since neither scan passes the other's
// position.
TString TrimChar(const TString& text, QChar c, bool left = true, bool right = true)
{
    qsizetype begin = 0, end = text.size();
    while (left && begin < end && text.at(begin) == c)
        ++begin;
    while (right && end > begin && text.at(end - 1) == c)
        --end;
    return TString(text.mid(begin, end - begin));
}

// Only the word "true", in any letter case, counts; "1", "yes" and an empty text are all false.
bool IsTrue(const TString& text)
{
    return text.EqualsNoCase(TString(u"true"));
}

TString EnvironmentOr(const TString& value, const TString& variable)
{
    return value.isEmpty() ? TSystem::EnvironmentString(variable, TString()) : value;
}

// Converts minutes to whole milliseconds within the 32-bit range: "1.5" gives 90000, and "40000"
// (2.4 billion ms) is held at 2147483647. The default is already in milliseconds and is returned
// unconverted. The comparisons are negated so that a NaN, which compares false with everything,
// leaves at the first one instead of reaching the cast.
std::int64_t MinutesToMilliseconds(const TString& text, std::int64_t defaultValue)
{
    if (text.isEmpty())
        return defaultValue;
    // The fraction of a millisecond is dropped toward zero.
    const double ms = std::trunc(text.toDouble() * 60.0 * 1000.0);
    // Out-of-range values are clamped rather than left to an undefined conversion.
    if (!(ms > double(std::numeric_limits<std::int32_t>::min())))
        return std::numeric_limits<std::int32_t>::min();
    if (!(ms < double(std::numeric_limits<std::int32_t>::max())))
        return std::numeric_limits<std::int32_t>::max();
    return std::int32_t(ms);
}

// The path is appended as it is, so it must bring its own leading slash; an empty one gives the
// service's base address.
TUrl BuiltInCollectionServiceUrl(const char16_t* path)
{
    return TUrl(TString(QOR_COLLECTION_SERVICE_URL) + path);
}

} // namespace

Config* Config::GetInstance()
{
    return Singleton<Config>::GetInstance();
}

// When the file does not exist nothing changes: with no earlier load m_settings stays null and the
// getters give their defaults.
void Config::Initialize()
{
    if (Filesystem::GetInstance()->FileExists(TPath(kDefaultConfigFileName)))
        Initialize(TPath(kDefaultConfigFileName));
}

void Config::Initialize(const TPath& path)
{
    if (path.IsEmpty()) {
        // This cannot recurse without end, because the overload without arguments calls back with
        // a fixed, non-empty name.
        Initialize();
        return;
    }
    if (path == m_path)
        return;
    m_path = path;
    const TString text = Filesystem::GetInstance()->LoadTextFile(path);
    // The whole table is replaced, not merged: a key that only the previous file had is gone
    // afterwards.
    m_settings = std::make_unique<Yaml::Hash>(Yaml::YamlToHash(text));
    // Warnings belong to the configuration they were given for, so a newly loaded file may raise
    // the same ones again.
    m_warned.clear();
}

// Quotes are trimmed before expansion, so quotes that come from a variable's value are kept.
TString Config::GetSetting(const TString& key, GetSettingBehavior behavior) const
{
    return Expanded(key, UnexpandedSetting(key, behavior));
}

TString Config::UnexpandedSetting(const TString& key, GetSettingBehavior behavior) const
{
    // Without a loaded file even the mandatory behaviors return empty instead of throwing.
    if (!m_settings)
        return TString();
    TString value;
    const auto found = m_settings->find(key);
    if (found != m_settings->end()) {
        // A key with an empty value satisfies MustBePresent and fails only MustHaveValue; an
        // absent key fails both.
        if (found->second.isEmpty()) {
            if (behavior == GetSettingBehavior::MustHaveValue)
                throw QorvaneException(
                    TFormat(u"Mandatory config setting '%1' is missing a value from config file '%2'", key, m_path.NativeString()),
                    TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F236EBD()));
            return TString();
        }
        value = found->second;
    } else if (behavior != GetSettingBehavior::Optional) {
        throw QorvaneException(
            TFormat(u"Mandatory config setting '%1' is missing from config file '%2'", key, m_path.NativeString()),
            TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F234597()));
    }
    // The order matters: '"x"' loses both layers and gives x, while "'x'" loses only the double
    // quotes and keeps the single ones.
    return TrimChar(TrimChar(value, u'\''), u'"');
}

// Text that has the prefix but no complete reference matches nothing in the expansion and comes
// back unchanged.
TString Config::Expanded(const TString& key, const TString& value) const
{
    return value.contains(kEnvPrefix) ? ExpandEnvironmentVariables(key, value) : value;
}

TPath Config::PathSetting(const TString& key, const TString& unexpanded) const
{
    // The quoting is the file's own text: values that its references bring in stay as they are.
    return TPath(Expanded(key, GetSanitizedPath(unexpanded).NativeString()));
}

// Replaces one variable name per pass, working from the last reference backwards: in
// "<%=ENV[A]%>/<%=ENV[B]%>" B is replaced first, then A. Each pass searches the new text, so
// references inside a variable's value are expanded too and count as passes.
TString Config::ExpandEnvironmentVariables(const TString& key, const TString& value) const
{
    // Compiled once and shared by all calls. The markers are escaped because their brackets would
    // otherwise start a character class.
    static const QRegularExpression reference(u".*" + QRegularExpression::escape(kEnvPrefix) + u"([\\w]*)" +
                                              QRegularExpression::escape(kEnvSuffix) + u".*");
    TString text = value;
    int passes = 0;
    for (QRegularExpressionMatch match = reference.match(text); match.hasMatch() && passes < kMaxEnvironmentPasses;
         match = reference.match(text)) {
        // The leading ".*" is greedy: this is the last reference in the text.
        const TString name = match.captured(1);
        const TString variable = TSystem::EnvironmentString(name, TString());
        if (variable.isEmpty())
            throw QorvaneException(
                TFormat(u"Config setting '%1' value '%2' contains invalid environment variable(s), in config file '%3'", key,
                        value, m_path.NativeString()),
                TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F231A45()));
        // Every occurrence of this reference is replaced at once, so repeating a variable costs no
        // further pass.
        text.replace(kEnvPrefix + name + kEnvSuffix, variable);
        ++passes;
    }
    // The limit also ends a variable whose value refers to itself, which would otherwise be
    // expanded forever.
    if (passes >= kMaxEnvironmentPasses)
        throw QorvaneException(
            TFormat(u"Config setting '%1' value '%2' contains too many environment variable, in config file '%3'", key, value,
                    m_path.NativeString()),
            TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F234CA9()));
    return text;
}

// Single quotes go wherever they stand, double quotes only at the ends, and blanks last, so that
// blanks just inside the double quotes go too: '" /a "' gives /a.
TPath Config::GetSanitizedPath(const TString& text)
{
    TString cleaned = text;
    cleaned.remove(u'\'');
    return TPath(TString(TrimChar(cleaned, u'"').trimmed()));
}

TString Config::GetBuildVersion() const
{
    return AppConfig::GetInstance().GetBuildVersion();
}

ProxySettings Config::ProxySettings() const
{
    // The qualified name is needed: inside the class, ProxySettings means this method and hides
    // the type.
    QorErrorReporting::ProxySettings proxy;
    proxy.host = GetSetting(kKeyProxyHost, GetSettingBehavior::Optional);
    const TString port = GetSetting(kKeyProxyPort, GetSettingBehavior::Optional);
    proxy.port = port.isEmpty() ? 0 : port.toInt();
    proxy.userName = GetSetting(kKeyProxyUserName, GetSettingBehavior::Optional);
    proxy.password = GetSetting(kKeyProxyPassword, GetSettingBehavior::Optional);
    return proxy;
}

TPath Config::RsaPublicKeyFile() const
{
    return TPath(GetSetting(kKeyRsaPublicKeyFile, GetSettingBehavior::Optional));
}

TPath Config::LogDirectory() const
{
    // Read unexpanded, because PathSetting must remove the file's quoting before variable values
    // are put in.
    const TString dir = UnexpandedSetting(kKeyLogDir, GetSettingBehavior::Optional);
    // A directory the platform computes is taken as it is: its name may hold any character.
    return dir.isEmpty() ? AppConfig::GetInstance().LogGetDir() : PathSetting(kKeyLogDir, dir);
}

TPath Config::DataDirectory() const
{
    const TString dir = UnexpandedSetting(kKeyDataDir, GetSettingBehavior::MustHaveValue);
    // Empty here means that no file is loaded, or that the value held nothing but quotes; a loaded
    // file without the setting has already thrown.
    if (!dir.isEmpty())
        return PathSetting(kKeyDataDir, dir);
    Filesystem* fs = Filesystem::GetInstance();
    const TPath home = FindHomePath();
    const TPath library = home.IsEmpty() ? TPath() : home / TPath(u"Library");
    const TPath qorvane = library / TPath(u"Qorvane");
    TPath base = AppConfig::GetInstance().LogGetDir();
    // The tests run in this order so that Qorvane is created only inside an existing Library
    // directory. If there is no home, no Library or the creation fails, base stays the log
    // directory.
    if (!library.IsEmpty() && fs->DirectoryExists(library) &&
        (fs->DirectoryExists(qorvane) || fs->CreateDirectory(qorvane)))
        base = qorvane;
    return base / TPath(u"qorcrashreporter");
}

std::vector<TPath> Config::CrashDumpDirectories() const
{
    // The override replaces the configured list as a whole; the two are never combined.
    TString list = ConfigOverrides::GetInstance()->GetConfigOverrides().crashDumpDirectories;
    const bool fromFile = list.isEmpty();
    if (fromFile)
        list = UnexpandedSetting(kKeyDumpDirs, GetSettingBehavior::Optional);
    std::vector<TPath> dirs;
    if (!list.isEmpty()) {
        const TString inner = TrimChar(TrimChar(list, u'[', true, false), u']', false, true);
        // Splitting comes before expansion, so a comma in a variable's value does not cut a
        // directory in two. The list "[/a, /b]" loses its brackets and splits into "/a" and " /b",
        // whose blank is trimmed per item.
        for (const TString& item : inner.Split(kListDelimiter)) {
            // Quoting is removed from the file's text only; the command line has none left.
            TPath dir = fromFile ? PathSetting(kKeyDumpDirs, item) : TPath(TString(item.trimmed()));
            // An empty item would name the working directory; it is no dump directory.
            if (!dir.IsEmpty())
                dirs.push_back(std::move(dir));
        }
    }
    // Reached for a missing list and also for one with only empty items, such as "[]" or ",".
    if (dirs.empty())
        dirs.push_back(AppConfig::GetInstance().LogGetDir() / TPath(u"crashdumps"));
    return dirs;
}

bool Config::CrashDumpDirectoriesFollowSymlinks() const
{
    return IsTrue(GetSetting(kKeyFollowSymlinks, GetSettingBehavior::Optional));
}

// The setting comes first, then the environment variable, then the built-in service's key address.
TUrl Config::QorvaneErrorReportingEncryptionPublicKeyUrl() const
{
    const TString url = EnvironmentOr(GetSetting(kKeyRsaEndpoint, GetSettingBehavior::Optional), kEnvRsaEndpoint);
    return url.isEmpty() ? BuiltInCollectionServiceUrl(u"/crash/key") : TUrl(url);
}

namespace {

// The text of a configured address for a message: as written, but never the user
// information or query of one that has them (a password, a signature).
TString AddressForMessage(const TString& text)
{
    const TUrl url(text);
    // Any one of these parts is enough for the redacted form to be used.
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return url.ToRedactedString();
    return text;
}

// Both `where` and `expected` are fragments of one sentence, so they take no capital and no full
// stop. The attribute tells callers that control does not come back.
[[noreturn]] void ThrowUnusableAddress(const TString& where, const TString& text, const TString& expected)
{
    throw QorvaneException(TFormatVerbatim(u"The configuration's %1 is '%2', which is no address the crash reporter "
                                           u"can use: %3.",
                                           where, AddressForMessage(text).Shown(), expected),
                           TError::ErrorInfo(QorErrorsError::UnusableAddress_0x7B3E9E01(),
                                             TError::ErrorSource::Application, 2));
}

// Where an address setting comes from, for the message that refuses it.
TString SourceOf(const TString& setting, const TString& key, const TString& variable)
{
    // Follows the precedence of EnvironmentOr and has to change with it: a non-empty setting was
    // the source, otherwise the variable is named.
    return setting.isEmpty() ? TFormatVerbatim(u"environment variable '%1'", variable)
                             : TFormatVerbatim(u"setting '%1'", key);
}

} // namespace

void Config::CheckAddresses() const
{
    const TString expected = u"an https or http URL with a host is expected";
    // The getters fill in the addresses, so the check sees what a run would really use, after
    // expansion and fallbacks. The references point at constants of this file, which outlive the
    // array.
    const struct {
        const TString& key;
        const TString& variable;
        TUrl url;
    } services[] = {
        {kKeyUploadEndpoint, kEnvUploadEndpoint, CrashUploadUrl()},
        {kKeyRsaEndpoint, kEnvRsaEndpoint, QorvaneErrorReportingEncryptionPublicKeyUrl()},
    };
    for (const auto& service : services) {
        const TString scheme = service.url.scheme().toLower();
        if (service.url.IsValid() && (scheme == u"https" || scheme == u"http") && !service.url.host().isEmpty())
            continue;
        // Read again only to find out where the refused address came from.
        const TString setting = GetSetting(service.key, GetSettingBehavior::Optional);
        ThrowUnusableAddress(SourceOf(setting, service.key, service.variable), service.url.ToString(), expected);
    }
    // The proxy is named by its host alone; the transfer library is handed "http://<host>".
    const TString proxyHost = GetSetting(kKeyProxyHost, GetSettingBehavior::Optional);
    if (proxyHost.isEmpty())
        return;
    const QUrl proxy(u"http://" + (proxyHost.contains(u':') && !proxyHost.startsWith(u'[') ? u"[" + proxyHost + u"]"
                                                                                           : proxyHost),
                     QUrl::StrictMode);
    // Anything beyond the host is refused: "proxy/" has a path, "user@proxy" has user information
    // and "[::1]:8080" has a port.
    if (!proxy.isValid() || proxy.host().isEmpty() || !proxy.path().isEmpty() || proxy.hasQuery() ||
        proxy.hasFragment() || !proxy.userInfo().isEmpty() || proxy.port() != -1)
        ThrowUnusableAddress(TFormatVerbatim(u"setting '%1'", kKeyProxyHost), proxyHost,
                             u"a host name or address (its port in 'servercrashupload.proxy_server_port') is expected");
}

TUrl Config::CrashUploadUrl() const
{
    const TString url = EnvironmentOr(GetSetting(kKeyUploadEndpoint, GetSettingBehavior::Optional), kEnvUploadEndpoint);
    return url.isEmpty() ? BuiltInCollectionServiceUrl(u"") : TUrl(url);
}

// The command line comes first, then the environment_type setting, then "Desktop".
TString Config::ProductEdition() const
{
    TString edition = ConfigOverrides::GetInstance()->GetConfigOverrides().productEdition;
    if (edition.isEmpty())
        edition = GetSetting(kKeyEnvironmentType, GetSettingBehavior::Optional);
    return edition.isEmpty() ? kDesktopProductEdition : edition;
}

TString Config::Channel() const
{
    const TString channel = EnvironmentOr(GetSetting(kKeyChannel, GetSettingBehavior::Optional), kEnvChannel);
    return channel.isEmpty() ? TString(u"External") : channel;
}

bool Config::PreserveUploadedPackages() const
{
    return IsTrue(GetSetting(kKeyPreserveUploadPackages, GetSettingBehavior::Optional));
}

// The variable counts only when the setting is empty: "false" in the file holds even if the
// environment says "true".
bool Config::DisableCertValidation() const
{
    return IsTrue(EnvironmentOr(GetSetting(kKeyDisableCertValidation, GetSettingBehavior::Optional), kEnvDisableCertValidation));
}

// The default is one minute.
std::int64_t Config::HttpGetTimeout() const
{
    return MinutesToMilliseconds(GetSetting(kKeyHttpGetTimeout, GetSettingBehavior::Optional), 60000);
}

std::int64_t Config::HttpPostTimeout() const
{
    return MinutesToMilliseconds(GetSetting(kKeyHttpPostTimeout, GetSettingBehavior::Optional), 60000);
}

// The default is ten minutes, ten times that of the other two requests.
std::int64_t Config::HttpPutTimeout() const
{
    return MinutesToMilliseconds(GetSetting(kKeyHttpPutTimeout, GetSettingBehavior::Optional), 600000);
}

void Config::WarnOnce(const TString& warning) const
{
    // The whole message is the key, so the same setting warns again if its text differs. The set
    // is mutable because const getters record into it.
    if (m_warned.insert(warning).second)
        Logger::Log(TLog::Warn, warning);
}

std::uint32_t Config::SizeSetting(const TString& key, std::uint32_t fallback) const
{
    const TString text = GetSetting(key, GetSettingBehavior::Optional);
    if (text.isEmpty())
        return fallback;
    // Text that is no unsigned 32-bit number, such as "5MB", reads as 0 and takes the branch
    // below.
    const std::uint32_t size = text.toUInt();
    if (size == 0) {
        // Parts of 0 bytes would never finish an upload.
        WarnOnce(TFormat(u"Config setting '%1' value '%2' is not a valid upload part size; the default of %3 bytes is used.",
                         key, text, fallback));
        return fallback;
    }
    return size;
}

// Compares the two effective sizes: a configured 1048576 against the usual minimum of 5242880
// gives 5242880. A minimum set above the default part size raises the default as well.
std::uint32_t Config::UploadPartSize() const
{
    const std::uint32_t configured = SizeSetting(kKeyUploadPartSize, kDefaultUploadPartSize);
    const std::uint32_t least = UploadPartSizeMinimum();
    if (configured >= least)
        return configured;
    // The store refuses the completion of an upload whose parts but the last are smaller, on
    // every attempt: the crash would never arrive.
    WarnOnce(TFormat(u"Config setting '%1' value '%2' is under the least part size of %3 bytes that the store takes "
                     u"(for every part but the last, setting '%4'); parts of %3 bytes are sent instead.",
                     kKeyUploadPartSize, configured, least, kKeyUploadPartSizeMinimum));
    return least;
}

std::uint32_t Config::UploadPartSizeMinimum() const
{
    return SizeSetting(kKeyUploadPartSizeMinimum, kStoreLeastPartSize);
}

std::uint64_t Config::UploadBandwidthLimit() const
{
    return GetSetting(kKeyUploadBandwidthLimit, GetSettingBehavior::Optional).toULongLong();
}

TString Config::TestControllerName() const
{
    return GetSetting(kKeyTestControllerName, GetSettingBehavior::Optional);
}

// Unlike the other switches this one is on when nothing is set. Once there is a value, from the
// command line or else the file, anything but "true" turns deletion off.
bool Config::DeleteCompletedDumps() const
{
    TString value = ConfigOverrides::GetInstance()->GetConfigOverrides().deleteCompletedDumps;
    if (value.isEmpty())
        value = GetSetting(kKeyDeleteCompletedDumps, GetSettingBehavior::Optional);
    return value.isEmpty() || IsTrue(value);
}

// The default pattern takes a name with ".temp" anywhere in it, such as "a.temp1"; the escaped dot
// keeps "attempt" from matching.
TString Config::FilenameExclusionRegex() const
{
    const TString regex = GetSetting(kKeyFilenameExclusionRegex, GetSettingBehavior::Optional);
    return regex.isEmpty() ? TString(u".*\\.temp.*") : regex;
}

} // namespace QorErrorReporting
