/*
 * Drives the process-wide logger and checks what it leaves on disk, by parsing the log files back
 * as one JSON event per line. A typical test starts a log in the fixture's temporary directory,
 * writes through LogMessage, closes the log and then reads the events. The expected counts include
 * the open-log and close-log events that the log writes itself. LogImpl and TLog::Logger are
 * shared by the whole process, so the fixture closes the log and resets its settings after each
 * test. Other tests put their own channel behind the logger, to time a rotation, to race a close
 * against a start or to hang a flush.
 */
#include "qorcore/LogImpl.h"
#include "qorcoreplatform/TLogger.h"
#include "testsupport/CapturedOutput.h"
#include "testsupport/PlantedLinks.h"
#include "testsupport/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Directory iteration has no defined order, so the paths are sorted to give the same list on every
// run.
std::vector<std::filesystem::path> LogFiles(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Closing comes first in TearDown, so the settings are reset with no log open. Without the reset,
// a test that raised the threshold to Off or set a rotation size would change the results of the
// tests after it. The temporary directory is a member and so outlives TearDown.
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

// Matching ignores case and accepts synonyms: "debug" means Detail and "warning" means Warn. A
// word that is not known, such as "verbose", turns logging off instead of falling back to a
// default level.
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
    // Holds only if no earlier test left a logger installed, which is what the fixture's Close
    // ensures.
    EXPECT_NE(dynamic_cast<TLog::NullLogger*>(TLog::Logger::Get().get()), nullptr);
    LogMessage(TLog::Error, u"before start");

    // Nothing here creates the two directories, so starting the log has to.
    const std::string path = dir / "sub/dir/app.txt";
    LogImpl::Get().InitializeLoggingChannels(TPath(path));
    EXPECT_EQ(LogImpl::Get().GetPath().ToUtf8(), path);
    LogMessage(TLog::Info, u"während");
    LogMessage(TLog::Detail, u"below the minimal severity");
    LogImpl::Get().Close();
    LogMessage(TLog::Error, u"after close");
    EXPECT_TRUE(LogImpl::Get().GetPath().IsEmpty());

    const auto events = ReadEvents(path);
    // Of the four messages only one is kept: one came before the start, one was below the
    // threshold and one came after the close. With the open and close events that makes three.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["k"], "open-log");
    EXPECT_EQ(events[0]["v"]["path"], path);
    EXPECT_EQ(events[1]["k"], "msg");
    EXPECT_EQ(events[1]["v"], "während");
    EXPECT_EQ(events[1]["sev"], "info");
    EXPECT_EQ(events[2]["k"], "close-log");
    // Keys in their fixed order.
    std::vector<std::string> keys;
    // The ordered parser is needed because the plain Json type sorts its keys and would hide the
    // order in the file. Index 1 is the message, after open-log.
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
    // The threshold changes while the log is open. It drops even a Fatal message, but not the
    // log's own close-log event, so the count is again three.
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
            // Each thread fills its lines with its own letter, so lines mixed together would
            // differ from what either thread wrote.
            const TString filler(200, QChar(u'a' + t));
            for (int i = 0; i < kLines; ++i)
                LogMessage(TLog::Info, TString::number(t) + u":" + TString::number(i) + u":" + filler);
        });
    }
    for (auto& th : threads)
        th.join();
    LogImpl::Get().Close();

    const auto events = ReadEvents(path);
    // 8 threads with 2000 lines each, plus open-log and close-log, make 16002.
    ASSERT_EQ(events.size(), size_t(kThreads * kLines + 2));
    std::set<std::string> seen;
    for (const auto& e : events) {
        // The longest prefix, "7:1999:", has 7 characters, so the first 12 always hold both the
        // thread and the line number. 16000 distinct values then mean that no message was lost or
        // written twice.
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
    // Read before Close, because the path is empty once the log is closed.
    const std::string current = LogImpl::Get().GetPath().ToUtf8();
    LogImpl::Get().Close();

    EXPECT_NE(current, path);
    const auto files = LogFiles(dir.path());
    // The text alone is 4,000,000 bytes against a limit of 1 MB, enough for more than three files.
    // Finding only three shows that the oldest were deleted.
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
            // Compared with the raw line, since the parsed event no longer tells in which order
            // the keys were written.
            EXPECT_NE(lines.back().find("\"new-path\":\"" + last["v"]["new-path"].get<std::string>() + "\",\"old-path\":\""), std::string::npos);
        }
    }
}

TEST_F(Logging, TimeBasedRotationAndForcedRotation)
{
    const std::string path = dir / "timed.txt";
    // The interval of 1 is shorter than the 1100 ms sleep below, so the second message finds a
    // rotation due.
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
    // The forced rotation follows the timed one almost at once and must still get a name of its
    // own.
    EXPECT_NE(channel->GetPath().ToUtf8(), afterTime);
    LogImpl::Get().Close();
    EXPECT_EQ(LogFiles(dir.path()).size(), 3u);
    const auto second = ReadEvents(afterTime);
    // Index 0 is the new file's open-log. "second" right after it shows that the rotation came
    // before the message, not after.
    EXPECT_EQ(second[1]["v"], "second");
}

namespace {

// A channel that hangs in Flush or Sync, as a stuck device would, until released.
class StuckChannel : public TLog::Channel {
public:
    explicit StuckChannel(bool inFlush) : m_inFlush(inFlush) {}
    using TLog::Channel::Append;
    // Events are dropped, so only Flush or Sync can hold anyone up.
    void Append(TLog::AccessLevel, TLog::Severity, const TLog::Event&) override {}
    void Flush() override
    {
        if (m_inFlush)
            Hang();
    }
    void Sync() override
    {
        // The opposite of the test in Flush: exactly one of the two hangs, so with inFlush false
        // the flush returns at once and the sync is reached.
        if (!m_inFlush)
            Hang();
    }
    void Release()
    {
        // The flag is set under the mutex, so a waiter cannot check it, miss the notification and
        // then sleep on.
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // Whether the hung call has returned, within `bound`.
    bool WaitUntilDone(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_done; });
    }

private:
    void Hang()
    {
        std::unique_lock lock(m_mutex);
        // The wait ends after 20 seconds even without Release, so a failing test cannot hang for
        // good. m_done is set either way.
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_released; });
        m_done = true;
        m_changed.notify_all();
    }
    const bool m_inFlush;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    bool m_done = false;
};

} // namespace

TEST_F(Logging, FlushAndWaitReturnsWithinItsBound)
{
    LogImpl::Get().InitializeLoggingChannels(TPath(dir / "flush.txt"));
    LogMessage(TLog::Info, u"x");
    EXPECT_TRUE(LogFlushAndWait(1000));
    // Read while the log is still open, so the text must be there because of the flush and not
    // because of Close.
    EXPECT_NE(qortest::ReadFile(dir / "flush.txt").find("\"x\""), std::string::npos);
    LogImpl::Get().Close();
    // With no log at all it returns at once too.
    EXPECT_TRUE(LogFlushAndWait(100));

    // A channel that does not answer, in its flush or in its sync, cannot hold the caller.
    for (bool inFlush : {true, false}) {
        SCOPED_TRACE(inFlush ? "stuck in Flush" : "stuck in Sync");
        auto logger = std::make_shared<TLog::ChannelLogger>();
        auto stuck = std::make_shared<StuckChannel>(inFlush);
        logger->AddChannel(stuck);
        TLog::Logger::Set(logger);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(LogFlushAndWait(200));
        // Far below the 20 seconds that Hang waits, so a caller held by the channel would fail
        // here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
        TLog::Logger::Set(nullptr);
        stuck->Release();
        // The hung call may outlast LogFlushAndWait, so each round waits for it to end before the
        // next channel is installed.
        EXPECT_TRUE(stuck->WaitUntilDone(std::chrono::seconds(10)));
    }
}

// A rotation that cannot open its next file (here: the directory is gone) neither throws
// out of LogMessage nor loses what follows: the current file stays in use, the failure
// is reported once on standard error, and a later rotation succeeds again.
TEST_F(Logging, RotationThatCannotOpenItsNextFileKeepsTheCurrentFile)
{
    const std::filesystem::path logs = dir.path() / "logs";
    const std::filesystem::path moved = dir.path() / "moved";
    std::filesystem::create_directories(logs);
    LogImpl::Get().SetRotateSizeMB(1);
    LogImpl::Get().InitializeLoggingChannels(TPath((logs / "app.txt").string()));
    // The open file moves with its directory; the next file's directory is gone.
    std::filesystem::rename(logs, moved);

    const TString filler(1000, QChar(u'z'));
    const std::string err = qortest::StderrOf([&] {
        // At 1000 characters each, the 1 MB limit is passed with hundreds of messages still to
        // come. Every one of those finds a rotation due, which is why reporting only once matters.
        for (int i = 0; i < 1500; ++i) // past the size limit: rotations are due
            EXPECT_NO_THROW(LogMessage(TLog::Info, filler));
        EXPECT_NO_THROW(LogMessage(TLog::Info, u"still logged"));
    });
    EXPECT_TRUE(LogImpl::Get().IsOpen());

    // Reported once, naming the file still written.
    const std::string report = "failed; still writing '" + (logs / "app.txt").string() + "'";
    ASSERT_NE(err.find(report), std::string::npos) << err;
    // The first and the last match are at the same place only if the report occurs once.
    EXPECT_EQ(err.find(report), err.rfind(report)) << err;
    auto events = ReadEvents((moved / "app.txt").string());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["v"], "still logged");
    for (const auto& e : events)
        EXPECT_NE(e["k"], "rotate-log") << "a rotation that did not happen was recorded";

    // With the directory back the next attempt rotates.
    std::filesystem::rename(moved, logs);
    // The next attempt is expected only after a pause of just over a second, not on the very next
    // message.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    LogMessage(TLog::Info, u"after");
    const std::string current = LogImpl::Get().GetPath().ToUtf8();
    EXPECT_NE(current, (logs / "app.txt").string());
    events = ReadEvents(current);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back()["v"], "after");
    EXPECT_EQ(ReadEvents((logs / "app.txt").string()).back()["k"], "rotate-log");
}

// Closing the process log and starting another at the same time never leaves a started
// log without the process logger, nor the process logger writing to a closed one.
TEST_F(Logging, CloseAndStartAtOnceKeepTheProcessLoggerWithTheLog)
{
    const std::string path = dir / "race.txt";
    // Which call wins is left to chance, so the race is repeated many times.
    for (int round = 0; round < 300; ++round) {
        LogImpl::Get().InitializeWithFileLoggingChannel(std::make_shared<TLog::TruncateFileChannel>(TPath(path), 0, 1));
        // Built before the race, so that only the start itself competes with Close.
        auto fresh = std::make_shared<TLog::TruncateFileChannel>(TPath(path), 0, 1);
        std::atomic<int> ready{0};
        std::thread closer([&] {
            ++ready;
            while (ready < 2) {
            }
            LogImpl::Get().Close();
        });
        // Both threads count themselves in and spin until the count is 2, so the two calls begin
        // as close together as possible.
        ++ready;
        while (ready < 2) {
        }
        LogImpl::Get().InitializeWithFileLoggingChannel(fresh);
        closer.join();

        // Checked after the join, when both calls are over. Either may have come last: the log is
        // open with a real logger, or closed with the null logger. Only a mix of the two is wrong.
        const bool open = LogImpl::Get().IsOpen();
        const bool nullLogger = dynamic_cast<TLog::NullLogger*>(TLog::Logger::Get().get()) != nullptr;
        ASSERT_EQ(open, !nullLogger) << "round " << round;
        LogImpl::Get().Close();
    }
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
    // 1,500,000 bytes of text were written and the bound is 1,126,400, so the file must have
    // started over at least once.
    EXPECT_LT(std::filesystem::file_size(path), 1100u * 1024u);
    EXPECT_EQ(ReadEvents(path).front()["k"], "open-log");
}

// A log file is the program's own: created owner-only in an owner-only directory, and a
// link at its name is refused rather than written through.
TEST_F(Logging, LogFilesAreOwnerOnlyAndNeverOpenedThroughALink)
{
    // With the mask cleared, the modes checked below come from the logging code and not from the
    // environment of the test run.
    const mode_t umask = ::umask(0);
    LogImpl::Get().InitializeLoggingChannels(TPath(dir / "logs/made.txt"));
    LogImpl::Get().Close();
    ::umask(umask);
    for (const auto& [path, mode] : {std::pair{dir / "logs", 0700u}, std::pair{dir / "logs/made.txt", 0600u}}) {
        // lstat does not follow links, so the mode is that of the entry itself.
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }

    const qortest::PlantedLinks links(dir.path());
    ASSERT_TRUE(links.At(dir / "linked.txt"));
    // The refusal already comes while the channel is constructed. The next check takes the route
    // through the process log, where the exception must reach the caller too.
    EXPECT_THROW(std::make_shared<TLog::TruncateFileChannel>(TPath(dir / "linked.txt"), 1, 1), TPath::Exception);
    EXPECT_THROW(LogImpl::Get().InitializeLoggingChannels(TPath(dir / "linked.txt")), TPath::Exception);
    EXPECT_TRUE(links.VictimUntouched());
}
