#include "qorcore/LogImpl.h"
#include "qorcoreplatform/TLogger.h"
#include "testsupport/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Json = nlohmann::json;

std::vector<Json> ReadEvents(const std::string& path)
{
    std::vector<Json> events;
    for (const auto& line : qortest::ReadLines(path))
        events.push_back(Json::parse(line)); // throws on a torn line
    return events;
}

std::vector<std::filesystem::path> LogFiles(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

class Logging : public ::testing::Test {
protected:
    void TearDown() override
    {
        LogImpl::Get().Close();
        LogImpl::Get().SetMinimalAcceptedSeverity(TLog::Info);
        LogImpl::Get().SetRotateSizeMB(0);
        LogImpl::Get().SetMaxBackupFileCount(0);
    }
    qortest::TempDir dir;
};

} // namespace

TEST(Severity, FromStringTable)
{
    const std::pair<const char16_t*, TLog::Severity> cases[] = {
        {u"info", TLog::Info}, {u"INFO", TLog::Info}, {u"Warn", TLog::Warn}, {u"warning", TLog::Warn},
        {u"error", TLog::Error}, {u"fatal", TLog::Fatal}, {u"detail", TLog::Detail}, {u"debug", TLog::Detail},
        {u"trace", TLog::Trace}, {u"Off", TLog::Off}, {u"OFF", TLog::Off}, {u"verbose", TLog::Off}, {u"", TLog::Off},
    };
    for (const auto& [text, severity] : cases)
        EXPECT_EQ(TLog::SeverityFromString(text), severity) << TString(text).toStdString();
}

TEST_F(Logging, SilentBeforeStartAndAfterClose)
{
    EXPECT_NE(dynamic_cast<TLog::NullLogger*>(TLog::Logger::Get().get()), nullptr);
    LogMessage(TLog::Error, u"before start");

    const std::string path = dir / "sub/dir/app.txt";
    LogImpl::Get().InitializeLoggingChannels(TPath(path));
    EXPECT_EQ(LogImpl::Get().GetPath().ToUtf8(), path);
    LogMessage(TLog::Info, u"während");
    LogMessage(TLog::Detail, u"below the minimal severity");
    LogImpl::Get().Close();
    LogMessage(TLog::Error, u"after close");
    EXPECT_TRUE(LogImpl::Get().GetPath().IsEmpty());

    const auto events = ReadEvents(path);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["k"], "open-log");
    EXPECT_EQ(events[0]["v"]["path"], path);
    EXPECT_EQ(events[1]["k"], "msg");
    EXPECT_EQ(events[1]["v"], "während");
    EXPECT_EQ(events[1]["sev"], "info");
    EXPECT_EQ(events[2]["k"], "close-log");
    // Keys in their fixed order.
    std::vector<std::string> keys;
    const auto line = nlohmann::ordered_json::parse(qortest::ReadLines(path)[1]);
    for (const auto& [key, value] : line.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "pid", "tid", "sev", "k", "v"}));
}

TEST_F(Logging, OffAcceptsNothingAndErrorsCarryTheirSite)
{
    const std::string path = dir / "app.txt";
    LogImpl::Get().InitializeLoggingChannels(TPath(path));
    LogMessage(TLog::Error, u"with site", TError::ErrorInfo(QorvaneError::MakeError(0x12345678, TStringCore(u"Site_0x12345678")), TError::ErrorSource::Application, 2));
    LogImpl::Get().SetMinimalAcceptedSeverity(TLog::Off);
    LogMessage(TLog::Fatal, u"dropped");
    LogImpl::Get().Close();
    const auto events = ReadEvents(path);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["err"]["id"], "0x12345678");
    EXPECT_EQ(events[1]["err"]["src"], 4);
    EXPECT_EQ(events[1]["err"]["code"], 2);
}

TEST_F(Logging, EightThreadsNeverTearLines)
{
    const std::string path = dir / "threads.txt";
    LogImpl::Get().InitializeLoggingChannels(TPath(path));
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const TString filler(200, QChar(u'a' + t));
            for (int i = 0; i < kLines; ++i)
                LogMessage(TLog::Info, TString::number(t) + u":" + TString::number(i) + u":" + filler);
        });
    }
    for (auto& th : threads)
        th.join();
    LogImpl::Get().Close();

    const auto events = ReadEvents(path);
    ASSERT_EQ(events.size(), size_t(kThreads * kLines + 2));
    std::set<std::string> seen;
    for (const auto& e : events) {
        if (e["k"] == "msg")
            seen.insert(e["v"].get<std::string>().substr(0, 12));
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

TEST_F(Logging, SizeRotationOpensNewNamesAndLinksThem)
{
    LogImpl::Get().SetRotateSizeMB(1);
    LogImpl::Get().SetMaxBackupFileCount(2);
    const std::string path = dir / "rot.txt";
    LogImpl::Get().InitializeLoggingChannels(TPath(path));
    const TString filler(1000, QChar(u'x'));
    for (int i = 0; i < 4000; ++i) // about 4 MB
        LogMessage(TLog::Info, filler);
    const std::string current = LogImpl::Get().GetPath().ToUtf8();
    LogImpl::Get().Close();

    EXPECT_NE(current, path);
    const auto files = LogFiles(dir.path());
    EXPECT_EQ(files.size(), 3u); // the current file and two backups
    for (const auto& f : files) {
        const auto events = ReadEvents(f.string());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front()["k"], "open-log");
        EXPECT_EQ(events.front()["v"]["path"], f.string());
        const auto& last = events.back();
        if (f.string() == current) {
            EXPECT_EQ(last["k"], "close-log");
        } else {
            EXPECT_EQ(last["k"], "rotate-log");
            EXPECT_EQ(last["v"]["old-path"], f.string());
            EXPECT_NE(last["v"]["new-path"], f.string());
            // Readers match "new-path" and then "old-path" on one line.
            const auto lines = qortest::ReadLines(f.string());
            EXPECT_NE(lines.back().find("\"new-path\":\"" + last["v"]["new-path"].get<std::string>() + "\",\"old-path\":\""), std::string::npos);
        }
    }
}

TEST_F(Logging, TimeBasedRotationAndForcedRotation)
{
    const std::string path = dir / "timed.txt";
    auto channel = std::make_shared<TLog::TimeBasedRotateFileChannel>(TPath(path), 1);
    channel->Open();
    LogImpl::Get().InitializeWithFileLoggingChannel(channel);
    LogMessage(TLog::Info, u"first");
    EXPECT_EQ(channel->GetPath().ToUtf8(), path);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    LogMessage(TLog::Info, u"second"); // rotates before it is written
    const std::string afterTime = channel->GetPath().ToUtf8();
    EXPECT_NE(afterTime, path);
    channel->DoRotate();
    EXPECT_NE(channel->GetPath().ToUtf8(), afterTime);
    LogImpl::Get().Close();
    EXPECT_EQ(LogFiles(dir.path()).size(), 3u);
    const auto second = ReadEvents(afterTime);
    EXPECT_EQ(second[1]["v"], "second");
}

TEST_F(Logging, FlushAndWaitReturnsWithinItsBound)
{
    LogImpl::Get().InitializeLoggingChannels(TPath(dir / "flush.txt"));
    LogMessage(TLog::Info, u"x");
    const auto start = std::chrono::steady_clock::now();
    const bool done = LogFlushAndWait(1000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(done);
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
    // With no log at all it returns at once too.
    LogImpl::Get().Close();
    EXPECT_TRUE(LogFlushAndWait(100));
}

TEST_F(Logging, TruncateChannelStartsOverWhenFull)
{
    const std::string path = dir / "trunc.txt";
    qortest::WriteFile(path, "old content\n");
    auto channel = std::make_shared<TLog::TruncateFileChannel>(TPath(path), 1, 1);
    LogImpl::Get().InitializeWithFileLoggingChannel(channel);
    EXPECT_EQ(qortest::ReadFile(path).find("old content"), std::string::npos);
    const TString filler(1000, QChar(u'y'));
    for (int i = 0; i < 1500; ++i)
        LogMessage(TLog::Info, filler);
    LogImpl::Get().Close();
    EXPECT_LT(std::filesystem::file_size(path), 1100u * 1024u);
    EXPECT_EQ(ReadEvents(path).front()["k"], "open-log");
}

// A log file is the program's own: created owner-only in an owner-only directory, and a
// link at its name is refused rather than written through.
TEST_F(Logging, LogFilesAreOwnerOnlyAndNeverOpenedThroughALink)
{
    const mode_t umask = ::umask(0);
    LogImpl::Get().InitializeLoggingChannels(TPath(dir / "logs/made.txt"));
    LogImpl::Get().Close();
    ::umask(umask);
    for (const auto& [path, mode] : {std::pair{dir / "logs", 0700u}, std::pair{dir / "logs/made.txt", 0600u}}) {
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }

    qortest::WriteFile(dir / "victim", "precious");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "linked.txt").c_str()), 0);
    EXPECT_THROW(std::make_shared<TLog::TruncateFileChannel>(TPath(dir / "linked.txt"), 1, 1), TPath::Exception);
    EXPECT_THROW(LogImpl::Get().InitializeLoggingChannels(TPath(dir / "linked.txt")), TPath::Exception);
    EXPECT_EQ(qortest::ReadFile(dir / "victim"), "precious");
}
