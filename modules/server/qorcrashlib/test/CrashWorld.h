#pragma once
// Shared set-up of the crash package tests: a world of dump, log, data and outside
// directories in a temporary folder, a configuration naming them, fixed system facts,
// the fault-injecting file-system facade, and helpers that write crash files with
// fixed modification times. Log lines go to standard output (no log is started), so
// tests capture them there.

#include "Config.h"
#include "CrashArtifactFile.h"
#include "FaultInjectingFilesystem.h"
#include "Filesystem.h"
#include "RecordTestSupport.h"
#include "ScopedEnv.h"
#include "Singleton.h"
#include "SystemInfo.h"
#include "qorcoredata/FeatureFlags.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qortest {

// 2024-05-01T10:00:00Z
constexpr std::int64_t kT0 = 1714557600;

class FixedSystemInfo : public QorErrorReporting::SystemInfo {
public:
    TString OSName() override { return u"Debian GNU/Linux"; }
    TString OSVersion() override { return u"12.5.0"; }
    TString OSArchitecture() override { return u"x86_64"; }
    TString OSLocale() override { return u"en_GB"; }
    TString ProcessorName() override { return u"Test CPU @ 3.00GHz"; }
    TString ComputerName() override { return u"build-host"; }
    TString DomainName() override { return u"example.test"; }
    TUUID CreateTUUID() override { return TUUID(TString(u"0f0e0d0c-0b0a-4908-8706-050403020100")); }
};

class CrashWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* sub : {"dumps", "logs", "data", "outside", "config"})
            std::filesystem::create_directories(root.path() / sub);
        env.Set("XDG_CONFIG_HOME", root / "config");
        QorErrorReporting::Singleton<QorErrorReporting::Filesystem>::SetTestInstance(&fs);
        QorErrorReporting::Singleton<QorErrorReporting::SystemInfo>::SetTestInstance(&systemInfo);
        FeatureFlags::GetMutable().ResetAll();
        UseConfig();
    }

    void TearDown() override
    {
        QorErrorReporting::Singleton<QorErrorReporting::Filesystem>::SetTestInstance(nullptr);
        QorErrorReporting::Singleton<QorErrorReporting::SystemInfo>::SetTestInstance(nullptr);
        QorErrorReporting::Singleton<QorErrorReporting::Config>::SetTestInstance(nullptr);
    }

    // The world's directories, with further "key: value" settings.
    void UseConfig(const std::map<std::string, std::string>& extra = {})
    {
        std::string text = "servercrashupload.dump.dirs: [" + Dumps() + "]\n" + "servercrashupload.data.dir: " +
                           Data() + "\n" + "servercrashupload.log.dir: " + Logs() + "\n";
        for (const auto& [key, value] : extra)
            text += key + ": " + value + "\n";
        const std::string path = root / ("config/qorcrashreporter-" + std::to_string(++configCount) + ".yml");
        WriteFile(path, text);
        config = std::make_unique<QorErrorReporting::Config>();
        config->Initialize(TPath(path));
        QorErrorReporting::Singleton<QorErrorReporting::Config>::SetTestInstance(config.get());
    }

    std::string Dumps() const { return root / "dumps"; }
    std::string Logs() const { return root / "logs"; }
    std::string Data() const { return root / "data"; }
    std::string Outside() const { return root / "outside"; }

    // Writes `content` at `path` (parents made) and dates it `mtime`.
    static std::string Put(const std::string& path, const std::string& content, std::int64_t mtime = kT0)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFile(path, content);
        const struct utimbuf times = {time_t(mtime), time_t(mtime)};
        ::utime(path.c_str(), &times);
        return path;
    }

    // The artifact the factory makes of the file at `path`.
    static std::shared_ptr<QorErrorReporting::CrashArtifactFile> Artifact(const std::string& path)
    {
        QorErrorReporting::Filesystem* facade = QorErrorReporting::Filesystem::GetInstance();
        return QorErrorReporting::CrashArtifactFile::Make(TPath(path), facade->FileSize(TPath(path)),
                                                          facade->LastWriteTime(TPath(path)));
    }

    static QorErrorReporting::CrashArtifactFileSet Set(const std::vector<std::string>& paths)
    {
        QorErrorReporting::CrashArtifactFileSet set;
        for (const std::string& path : paths)
            set.insert(Artifact(path));
        return set;
    }

    // A product crash folder "<cid>.crash" below `parent` (the dump directory by default).
    std::string CrashFolder(const std::string& cid, const std::string& parent = {}) const
    {
        return (parent.empty() ? Dumps() : parent) + "/" + cid + ".crash";
    }

    // A product log whose head names itself and whose tail rotates to `next` (or
    // closes when `next` is empty and `closed`).
    static std::string LogFile(const std::string& path, const std::string& next, bool closed = false)
    {
        std::string text = R"({"ts":"2024-05-01T10:00:00.000","pid":1,"tid":1,"sev":"info","k":"open-log","v":{"path":")" +
                           path + "\"}}\n";
        text += R"({"ts":"2024-05-01T10:00:01.000","pid":1,"tid":1,"sev":"info","k":"msg","v":"working"})" "\n";
        if (!next.empty())
            text += R"({"ts":"2024-05-01T10:00:02.000","pid":1,"tid":1,"sev":"info","k":"rotate-log","v":{"new-path":")" +
                    next + R"(","old-path":")" + path + "\"}}\n";
        if (closed)
            text += R"({"ts":"2024-05-01T10:00:03.000","pid":1,"tid":1,"sev":"info","k":"close-log","v":{"path":")" +
                    path + "\"}}\n";
        return text;
    }

    // A chain of `n` product logs in logs/<name>/; returns their paths.
    std::vector<std::string> LogChain(const std::string& name, int n) const
    {
        std::vector<std::string> paths;
        for (int i = 1; i <= n; ++i)
            paths.push_back(Logs() + "/" + name + "/" + name + "-" + (i < 10 ? "0" : "") + std::to_string(i) + ".txt");
        for (int i = 0; i < n; ++i)
            Put(paths[i], LogFile(paths[i], i + 1 < n ? paths[i + 1] : "", i + 1 == n));
        return paths;
    }

    TempDir root;
    ScopedEnv env;
    FaultInjectingFilesystem fs;
    FixedSystemInfo systemInfo;
    std::unique_ptr<QorErrorReporting::Config> config;
    int configCount = 0;
};

// Correlation ids as crash folders carry them.
inline const std::string kCid1 = "0123456789abcdef0123456789abcdef";
inline const std::string kCid2 = "fedcba9876543210fedcba9876543210";
inline const std::string kCid3 = "00112233445566778899aabbccddeeff";

} // namespace qortest
