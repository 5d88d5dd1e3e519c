/*
 * Checks where a logged message ends up, and in what form, as the logger moves through its states:
 * not started, logging to a file, rotating and muted. Before StartLogging, messages go to stdout
 * as plain lines. Afterwards each event becomes one JSON line in the file, and upload activities
 * also appear on the console. Logger is used through static calls and keeps its state between
 * tests, so the fixture resets it after each one. The tests capture console output around the
 * calls and read the file back while the log is still open.
 */
#include "Logger.h"
#include "ReadableConsoleChannel.h"
#include "qorsys/TFormat.h"
#include "testsupport/CapturedOutput.h"
#include "testsupport/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

using namespace QorErrorReporting;
using Json = nlohmann::json;

namespace {

// Parses each line on its own, in file order. A line that is not complete JSON makes the parser
// throw, so a partly written event fails the test that reads it.
std::vector<Json> Events(const std::string& path)
{
    std::vector<Json> events;
    for (const auto& line : qortest::ReadLines(path))
        events.push_back(Json::parse(line));
    return events;
}

class LoggerTest : public ::testing::Test {
protected:
    // Muting and context would otherwise carry over into the next test. This runs before the
    // fixture's members are destroyed, so logging has stopped by the time the temporary directory
    // goes away.
    void TearDown() override
    {
        Logger::StopLogging();
        Logger::MuteLogging(false);
        Logger::SetContext(u"");
    }
    std::string LogPath() const { return dir / "qorcrashreporter.txt"; }

    qortest::TempDir dir;
};

} // namespace

TEST_F(LoggerTest, WritesPlainLinesToStdoutBeforeTheLogStarts)
{
    const std::string shown = qortest::StdoutOf([&] {
        Logger::Log(TLog::Error, u"not started yet");
        Logger::LogEvent(TLog::Info, u"crash-reporting", {{u"b", u"2"}, {u"a", u"1\n[b]: 3"}});
    });
    // Members come out sorted by name, although "b" was passed first. The line feed inside the
    // value of "a" is printed as a backslash and "n", so "[b]: 3" cannot pass for a line of its
    // own.
    EXPECT_EQ(shown, "not started yet\ncrash-reporting: {a: 1\\n[b]: 3;b: 2;}\n");
}

TEST_F(LoggerTest, EveryEventIsInTheFileWhenTheCallReturns)
{
    // An interval of 0 gives a log that does not rotate, which is why RotateLog throws at the end
    // of this test.
    Logger::StartLogging(TPath(LogPath()), 0);
    EXPECT_EQ(Logger::GetPath(), TPath(LogPath()));
    Logger::SetContext(u"crash-reporting");
    Logger::Log(TLog::Detail, u"detail reaches the file");
    Logger::LogEvent(TLog::Warn, u"crashes-upload-manifest", {{u"path", u"/x"}});

    // Read without flushing or stopping: nothing may be held back.
    const auto events = Events(LogPath());
    // Starting the log writes an "open-log" event of its own, so the test's events begin at index
    // 1. A plain Log call is filed under the current context, LogEvent under the name it is given.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0]["k"], "open-log");
    EXPECT_EQ(events[1]["k"], "crash-reporting");
    EXPECT_EQ(events[1]["v"], "detail reaches the file");
    EXPECT_EQ(events[1]["sev"], "detail");
    EXPECT_EQ(events[2]["k"], "crashes-upload-manifest");
    EXPECT_EQ(events[2]["v"]["path"], "/x");

    EXPECT_EQ(Logger::GetRotateInterval(), 0u);
    try {
        Logger::RotateLog();
        FAIL() << "rotated without a rotating channel";
    } catch (const QorvaneException& e) {
        EXPECT_EQ(e.GetMessage().toStdString(), "Cannot rotate log, because a rotating log channel was not initialized.");
    }
}

TEST_F(LoggerTest, RotateLogStartsANewFile)
{
    Logger::StartLogging(TPath(LogPath()), 3600);
    EXPECT_EQ(Logger::GetRotateInterval(), 3600u);
    Logger::Log(TLog::Info, u"before");
    Logger::RotateLog();
    Logger::Log(TLog::Info, u"after");

    const TPath current = Logger::GetPath();
    EXPECT_FALSE(current == TPath(LogPath()));
    const auto old = Events(LogPath());
    ASSERT_FALSE(old.empty());
    // The old file ends with an event that names its successor, so a reader can follow the log
    // from file to file. GetPath already returns the new path at this point.
    EXPECT_EQ(old.back()["k"], "rotate-log");
    EXPECT_EQ(old.back()["v"]["new-path"], current.ToUtf8());
    const auto fresh = Events(current.ToUtf8());
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh.back()["v"], "after");
}

TEST_F(LoggerTest, ConsoleShowsOnlyTheUploadActivities)
{
    Logger::StartLogging(TPath(LogPath()), 0);
    // For upload contexts, matched without regard to case, Info and Warn go to stdout, Error and
    // Fatal to stderr, and Detail stays off the console. Under any other context even an Error
    // shows nothing. Each shown message is followed by an empty line.
    struct Case {
        const char16_t* context;
        TLog::Severity severity;
        const char* out;
        const char* err;
    } const cases[] = {
        {u"crashes-upload", TLog::Info, "[INFO]: Found '2' package(s).\n\n", ""},
        {u"crashes-upload", TLog::Warn, "[WARN]: Found '2' package(s).\n\n", ""},
        {u"Logs-Upload", TLog::Error, "", "[ERROR]: Found '2' package(s).\n\n"},
        {u"logs-upload", TLog::Fatal, "", "[FATAL]: Found '2' package(s).\n\n"},
        {u"crashes-upload", TLog::Detail, "", ""},
        {u"crash-reporting", TLog::Warn, "", ""},
        {u"crash-reporting", TLog::Error, "", ""},
    };
    for (const auto& c : cases) {
        Logger::SetContext(c.context);
        const qortest::Output shown = qortest::OutputOf([&] { Logger::Log(c.severity, u"Found '2' package(s)."); });
        EXPECT_EQ(shown.out, c.out) << TString(c.context).toStdString() << " " << int(c.severity);
        EXPECT_EQ(shown.err, c.err) << TString(c.context).toStdString() << " " << int(c.severity);
    }

    // Structured events show when their own name is an upload activity.
    Logger::SetContext(u"crash-reporting");
    // The context set above would hide a plain message; the event shows because its own name is
    // "crashes-upload".
    const qortest::Output shown = qortest::OutputOf([] {
        Logger::LogEvent(TLog::Error, u"crashes-upload", {{u"package-name", u"p1"}, {u"exception", u"two\nlines"}});
    });
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err, "[ERROR]: {exception: two\\nlines;package-name: p1;}\n\n");
}

// On the console a message keeps its own line feeds (a zip's contents, one file to a line),
// while the values put into it (file names, paths, the service's text) show their control
// characters escaped, so that no name can start a line of its own. Any control character but
// a line feed is escaped wherever it stands, so that no text steers the terminal. The log
// file keeps the message whole in its JSON line, escaped there as JSON.
TEST_F(LoggerTest, ConsoleKeepsAMessagesLineFeedsAndShowsItsValuesEscaped)
{
    Logger::StartLogging(TPath(LogPath()), 0);
    Logger::SetContext(u"crashes-upload");
    // Holds two line feeds with different fates: the one in the format string must still break the
    // line on the console, while the one inside the package name must show as a backslash and "n".
    const TString text = TFormat(u"Creating zip file for package '%1', with following contents:\n'%2.'",
                                 u"wor\n[INFO]: ker.100", u"a.dmp");
    // Mixes characters to be escaped (tab, ESC, DEL, the C1 control U+009B, carriage return) with
    // two that must pass unchanged, "é" and the line separator U+2028.
    const TString terminal = u"tab\there, \x1b[31mred\x1b[0m, \x7f, \u009b2J, \r\u00e9t\u00e9 \u2028";
    const std::string shown = qortest::StdoutOf([&] {
        Logger::Log(TLog::Info, text);
        // The outer quotes are part of the message and must survive in both outputs.
        Logger::Log(TLog::Warn, u"\"quoted at both ends\"");
        Logger::Log(TLog::Warn, terminal);
    });
    EXPECT_EQ(shown,
              "[INFO]: Creating zip file for package 'wor\\n[INFO]: ker.100', with following contents:\n'a.dmp.'\n\n"
              "[WARN]: \"quoted at both ends\"\n\n"
              "[WARN]: tab\\there, \\x1b[31mred\\x1b[0m, \\x7f, \\x9b2J, \\r\u00e9t\u00e9 \u2028\n\n");

    const auto events = Events(LogPath());
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[1]["v"], text.toStdString());
    EXPECT_EQ(events[2]["v"], "\"quoted at both ends\"");
    EXPECT_EQ(events[3]["v"], terminal.toStdString());
    // Every control character of the file is a JSON escape; other characters stay raw UTF-8.
    const std::string file = qortest::ReadFile(LogPath());
    // Looks at the raw file text, since parsing would undo the escapes under test. The message
    // contains no quote, so the next one closes its JSON string and marks the end of the
    // comparison.
    const std::string line = file.substr(file.find("tab\\t"));
    EXPECT_EQ(line.substr(0, line.find('"')),
              "tab\\there, \\u001b[31mred\\u001b[0m, \\u007f, \\u009b2J, \\r\u00e9t\u00e9 \u2028");
}

// The overloads with a leading detail value write as their plain twins do before a log is
// started, with or without an error.
TEST_F(LoggerTest, DetailOverloadsWriteAsTheirTwinsBeforeTheLogStarts)
{
    const auto error = [] {
        return TError::ErrorInfo(QorvaneError::MakeError(0x12345678, TStringCore(u"Site_0x12345678")),
                                 TError::ErrorSource::Application, 2);
    };
    const auto detail = LogDetail::LogDetailEnums(7);
    // Neither the detail value nor the error leaves a trace in these plain lines.
    const std::string withDetail = qortest::StdoutOf([&] {
        Logger::Log(detail, TLog::Warn, u"not started");
        Logger::LogEvent(detail, TLog::Info, u"an-event", {{u"k", u"v"}});
        Logger::Log(detail, TLog::Error, u"with an error", error());
        Logger::LogEvent(detail, TLog::Fatal, u"an-event", {{u"k", u"w"}}, error());
    });
    const std::string plain = qortest::StdoutOf([&] {
        Logger::Log(TLog::Warn, u"not started");
        Logger::LogEvent(TLog::Info, u"an-event", {{u"k", u"v"}});
        Logger::Log(TLog::Error, u"with an error", error());
        Logger::LogEvent(TLog::Fatal, u"an-event", {{u"k", u"w"}}, error());
    });
    // Comparing with the literal text as well rules out two outputs that agree only because both
    // are empty.
    EXPECT_EQ(withDetail, "not started\nan-event: {k: v;}\nwith an error\nan-event: {k: w;}\n");
    EXPECT_EQ(withDetail, plain);
}

TEST_F(LoggerTest, MutedWritesNothingAnywhere)
{
    Logger::StartLogging(TPath(LogPath()), 0);
    // Counted after the start, because opening the log has already written to the file.
    const auto before = qortest::ReadLines(LogPath()).size();
    Logger::MuteLogging(true);
    // Context, event name and severity are chosen so that, without muting, both messages would
    // appear on stdout.
    Logger::SetContext(u"crashes-upload");
    const std::string shown = qortest::StdoutOf([&] {
        Logger::Log(TLog::Warn, u"muted");
        Logger::LogEvent(TLog::Warn, u"crashes-upload", {{u"a", u"b"}});
        // With an interval of 0 this call throws when logging is not muted.
        Logger::RotateLog(); // does nothing, does not throw
    });
    EXPECT_EQ(shown, "");
    EXPECT_EQ(qortest::ReadLines(LogPath()).size(), before);
}

TEST(ReadableConsoleChannelTest, MatchesUploadActivitiesIgnoringCase)
{
    EXPECT_TRUE(ReadableConsoleChannel::ShouldShowInConsole(TLog::Event(u"CRASHES-UPLOAD", TLog::Literal(u"x"))));
    EXPECT_TRUE(ReadableConsoleChannel::ShouldShowInConsole(TLog::Event(u"logs-upload", TLog::Literal(u"x"))));
    // The whole name has to match: this one merely begins with "crashes-upload" and stays off the
    // console.
    EXPECT_FALSE(ReadableConsoleChannel::ShouldShowInConsole(TLog::Event(u"crashes-upload-manifest", TLog::Literal(u"x"))));
}
