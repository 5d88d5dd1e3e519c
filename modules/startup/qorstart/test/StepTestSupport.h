#pragma once
// A clean process-wide state for one start-up step test: HOME and the XDG variables
// point into a temporary directory, AppConfig is fresh, and whatever the test started
// is stopped again at its end.

#include "qorcore/AppConfig.h"
#include "qorcore/LogImpl.h"
#include "qorcoredata/FeatureFlags.h"
#include "startup/TStartup.h"
#include "testsupport/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

class StepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        ::setenv("QOR_STARTUP_TRACE", TracePath().c_str(), 1);
        AppConfig::GetInstance().Reset();
        FeatureFlags::GetMutable().ResetAll();
    }
    void TearDown() override
    {
        TStartup::Stop();
        LogImpl::Get().Close();
        LogImpl::Get().SetMinimalAcceptedSeverity(TLog::Info);
        AppConfig::GetInstance().Reset();
        ::unsetenv("QOR_STARTUP_TRACE");
    }

    // Installs `options` as the application options, with the log in the test's directory.
    void SetOptions(const std::map<TString, TString>& options)
    {
        AppOptions::Map map;
        map.SetOption(AppOptions::LogDir, TString::fromStdString(LogDir()));
        for (const auto& [key, value] : options)
            map.SetOption(key, value);
        AppConfig::GetInstance().SetAppOptions(map);
    }

    std::string LogDir() const { return dir / "logs"; }
    std::string TracePath() const { return dir / "trace.txt"; }

    // The "msg" texts of the log file, in order.
    std::vector<std::string> LogMessages(const std::string& file) const
    {
        std::vector<std::string> messages;
        for (const auto& line : qortest::ReadLines(file)) {
            const auto event = nlohmann::json::parse(line);
            if (event["k"] == "msg")
                messages.push_back(event["v"].get<std::string>());
        }
        return messages;
    }
    std::vector<nlohmann::json> LogEvents(const std::string& file) const
    {
        std::vector<nlohmann::json> events;
        for (const auto& line : qortest::ReadLines(file))
            events.push_back(nlohmann::json::parse(line));
        return events;
    }
    // The trace lines, without their indentation.
    std::vector<std::string> Trace() const
    {
        std::vector<std::string> lines;
        for (auto line : qortest::ReadLines(TracePath()))
            lines.push_back(line.erase(0, line.find_first_not_of(' ')));
        return lines;
    }

    qortest::TempDir dir;
};

inline bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
