#pragma once
// Shared set-up of the record tests: a temporary directory, the fault-injecting
// file-system facade installed for the test, a configuration whose data directory is
// the temporary directory, and the golden files beside this header.

#include "Config.h"
#include "FaultInjectingFilesystem.h"
#include "Filesystem.h"
#include "Singleton.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorsys/QorvaneException.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace qortest {

// The golden file `name`: one record's exact bytes.
inline std::string Golden(const std::string& name)
{
    const auto path = std::filesystem::path(QOR_SOURCE_DIR) / "modules/server/qorcrashlib/test/golden" / name;
    if (!std::filesystem::exists(path))
        throw std::runtime_error("missing golden file " + path.string());
    return ReadFile(path.string());
}

// The names of the entries directly in `dir`, sorted.
inline std::vector<std::string> FileNames(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The messages and site id of what `action` throws as a QorvaneException.
template <typename Action>
std::pair<std::string, std::uint32_t> ThrownQorvane(Action&& action)
{
    try {
        action();
    } catch (const QorvaneException& e) {
        return {e.GetConcatenatedMessages().toStdString(), e.GetError().GetId()};
    }
    ADD_FAILURE() << "no QorvaneException was thrown";
    return {};
}

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QorErrorReporting::Singleton<QorErrorReporting::Filesystem>::SetTestInstance(&fs);
        FeatureFlags::GetMutable().ResetAll();
    }
    void TearDown() override
    {
        QorErrorReporting::Singleton<QorErrorReporting::Filesystem>::SetTestInstance(nullptr);
        QorErrorReporting::Singleton<QorErrorReporting::Config>::SetTestInstance(nullptr);
        FeatureFlags::GetMutable().ResetAll();
    }

    // Data directory: the temporary directory; upload parts of `partSize` bytes.
    void UseConfig(unsigned partSize)
    {
        const std::string path = configDir / "qorcrashreporter.yml";
        WriteFile(path, "servercrashupload.data.dir: " + dir.str() +
                            "\nservercrashupload.upload_part_size_in_bytes: " + std::to_string(partSize) +
                            "\nservercrashupload.upload_part_size_minimum_in_bytes: 1\n");
        config.Initialize(TPath(path));
        QorErrorReporting::Singleton<QorErrorReporting::Config>::SetTestInstance(&config);
    }

    TPath PathOf(const std::string& name) const { return TPath(dir / name); }
    std::string Read(const std::string& name) const { return ReadFile(dir / name); }

    TempDir dir;
    TempDir configDir;
    FaultInjectingFilesystem fs;
    QorErrorReporting::Config config;
};

} // namespace qortest
