#pragma once
// The crash reporter's configuration: a flat file of "servercrashupload." keys (see
// Yaml.h), read once per path, and typed getters that add defaults, environment
// fallbacks, command-line overrides (ConfigOverrides) and unit conversions. Without a
// loaded file every getter answers its default.
//
// A value read is trimmed of single and then double quotes at both ends, and each
// "<%=ENV[NAME]%>" in it is replaced by the variable's value (at most nine distinct
// references per value; an unset or empty variable is an error).

#include "ProxySettings.h"
#include "Singleton.h"
#include "Yaml.h"
#include "qorcore/TUrl.h"
#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace QorErrorReporting {

enum class GetSettingBehavior : int {
    Optional = 0,
    MustBePresent = 1,
    MustHaveValue = 2,
};

class Config {
public:
    static constexpr std::uint32_t kDefaultUploadPartSize = 52428800;
    // The least size of every part but the last that an object store takes in a multipart upload.
    static constexpr std::uint32_t kStoreLeastPartSize = 5242880;

    Config() = default;
    virtual ~Config() = default;

    static Config* GetInstance();

    // Loads "qorcrashreporter.yml" from the working directory when it exists.
    void Initialize();
    // An empty path means Initialize(); the path already loaded is not read again.
    // Otherwise the file is read and replaces the settings; read failures throw (the
    // path stays recorded).
    void Initialize(const TPath& path);

    // The setting's value, or empty. Throws QorvaneException for a missing mandatory
    // key or value, and for a reference to an unset environment variable.
    TString GetSetting(const TString& key, GetSettingBehavior behavior) const;
    // Every single quote removed, then double quotes and blanks trimmed at both ends: the
    // quoting of a path in the configuration file. Only values of the file go through it
    // (before their environment references are expanded), never a computed directory.
    static TPath GetSanitizedPath(const TString& text);
    TString ExpandEnvironmentVariables(const TString& key, const TString& value) const;
    TString GetBuildVersion() const;

    QorErrorReporting::ProxySettings ProxySettings() const;
    TPath RsaPublicKeyFile() const;
    // The setting, else the platform's log directory (AppConfig::LogGetDir).
    TPath LogDirectory() const;
    // Mandatory in a loaded file; without a file ~/Library/Qorvane/qorcrashreporter
    // when ~/Library exists (~ the account's home, HomePath), else
    // <log directory>/qorcrashreporter. Not created here.
    TPath DataDirectory() const;
    // The command-line override, else the setting; empty items are dropped; never
    // empty (the default is <log directory>/crashdumps).
    std::vector<TPath> CrashDumpDirectories() const;
    bool CrashDumpDirectoriesFollowSymlinks() const;
    TUrl QorvaneErrorReportingEncryptionPublicKeyUrl() const;
    TUrl CrashUploadUrl() const;
    // Refuses, before a run touches anything, an address it could never use: a service
    // address (upload, key) that is no https or http URL with a host, or a proxy host that
    // is no host name or address. Throws QorvaneException with one line naming the setting
    // (or the environment variable it came from) and its value, shown without credentials.
    void CheckAddresses() const;
    TString ProductEdition() const;
    TString Channel() const;
    bool PreserveUploadedPackages() const;
    bool DisableCertValidation() const;
    // Milliseconds from settings in minutes (fractions allowed).
    std::int64_t HttpGetTimeout() const;
    std::int64_t HttpPostTimeout() const;
    std::int64_t HttpPutTimeout() const;
    // Bytes; a value that reads as 0 falls back to the default with a warning. A size under
    // UploadPartSizeMinimum is raised to it, with a warning naming both (each warning once for
    // the configuration loaded).
    std::uint32_t UploadPartSize() const;
    // The least size of every part but the last that the store behind the collection service
    // takes: "servercrashupload.upload_part_size_minimum_in_bytes", 5 MiB by default (a value
    // that reads as 0 falls back to it with a warning). Only a store that takes smaller parts
    // (a test's) is configured lower.
    std::uint32_t UploadPartSizeMinimum() const;
    // Bytes per second; 0 is no limit.
    std::uint64_t UploadBandwidthLimit() const;
    TString TestControllerName() const;
    bool DeleteCompletedDumps() const;
    TString FilenameExclusionRegex() const;

private:
    // GetSetting's value before its environment references are expanded.
    TString UnexpandedSetting(const TString& key, GetSettingBehavior behavior) const;
    TString Expanded(const TString& key, const TString& value) const;
    // A path setting: its quoting removed (GetSanitizedPath), then its references expanded.
    TPath PathSetting(const TString& key, const TString& unexpanded) const;

    // Logs `warning` unless it was logged for the configuration loaded: a getter asked once a
    // package says it once a run.
    void WarnOnce(const TString& warning) const;
    // A size in bytes of `key`, `fallback` when empty or (with a warning) when it reads as 0.
    std::uint32_t SizeSetting(const TString& key, std::uint32_t fallback) const;

    TPath m_path;
    std::unique_ptr<Yaml::Hash> m_settings;
    mutable std::set<TString> m_warned;

    QOR_SINGLETON_MEMBERS(Config);
};

} // namespace QorErrorReporting
