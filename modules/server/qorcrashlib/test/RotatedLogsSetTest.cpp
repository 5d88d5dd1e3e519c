// Rotated product logs: reading the head and tail of a file, finding the events that
// link files, and following chains (the generator's chains, and chains that try to
// lead out of the configured directories).

#include "CrashFixtures.h"
#include "LogHeaderAndTailParser.h"
#include "RotatedLogsSet.h"
#include "TextFileHeaderAndTail.h"
#include "qorsys/QorvaneException.h"
#include "testsupport/Bounded.h"
#include "testsupport/CapturedOutput.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace QorErrorReporting;

namespace {

// Converts to plain strings so that a failed comparison prints readable paths.
std::vector<std::string> Texts(const std::vector<TPath>& paths)
{
    std::vector<std::string> texts;
    for (const TPath& p : paths)
        texts.push_back(p.NativeString().toStdString());
    return texts;
}

// Makes one log line as JSON. The value is inserted unquoted, so it must already be valid JSON,
// and the closing line feed matters because the parser finds events within a single line.
std::string Event(const std::string& key, const std::string& value)
{
    return R"({"ts":"2024-05-01T10:00:00.000","pid":1,"tid":2,"sev":"info","k":")" + key + R"(","v":)" + value + "}\n";
}

} // namespace

TEST(TextFileHeaderAndTail, WholeUpToTwiceTheCountElseHeadAndTail)
{
    qortest::TempDir dir;
    // 1 + 7998 + 1 = 8000 characters, exactly twice the count of 4000. At this size header and
    // tail both hold the whole file.
    const std::string whole = "H" + std::string(7998, '.') + "T";
    qortest::WriteFile(dir / "8000.txt", whole);
    const TextFileHeaderAndTail small(TPath(dir / "8000.txt"), 4000, false);
    EXPECT_EQ(small.GetHeader().toStdString(), whole);
    EXPECT_EQ(small.GetTail().toStdString(), whole);

    // One byte more, 8001, makes the two parts separate. The bar sits at index 4000, so the header
    // covers 0 to 3999, the tail starts at 4001, and the bar belongs to neither.
    const std::string split = "H" + std::string(3999, 'a') + "|" + std::string(3999, 'b') + "T";
    qortest::WriteFile(dir / "8001.txt", split);
    const TextFileHeaderAndTail large(TPath(dir / "8001.txt"), 4000, false);
    EXPECT_EQ(large.GetHeader().toStdString(), split.substr(0, 4000));
    EXPECT_EQ(large.GetTail().toStdString(), split.substr(4001));

    qortest::WriteFile(dir / "dos.txt", "a\r\nb\r\n");
    // The last constructor argument decides whether CR LF pairs become single line feeds; with
    // false the text keeps them.
    EXPECT_EQ(TextFileHeaderAndTail(TPath(dir / "dos.txt"), 4000, true).GetHeader().toStdString(), "a\nb\n");
    EXPECT_EQ(TextFileHeaderAndTail(TPath(dir / "dos.txt"), 4000, false).GetHeader().toStdString(), "a\r\nb\r\n");
}

TEST(TextFileHeaderAndTail, TheTailIsDecodedInTheEncodingOfTheFileStart)
{
    qortest::TempDir dir;
    // UTF-16 with a byte-order mark only at the start; the tail starts mid-file.
    const std::u16string text = u"é-start " + std::u16string(6000, u'x') + u" fin-ü";
    // FF FE marks little-endian UTF-16. The units are copied from memory as they lie, so this
    // relies on a little-endian host.
    std::string bytes = "\xFF\xFE";
    bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    qortest::WriteFile(dir / "utf16.txt", bytes);
    const TextFileHeaderAndTail file(TPath(dir / "utf16.txt"), 4000, true);
    EXPECT_TRUE(file.GetHeader().startsWith(u"é-start")) << file.GetHeader().left(20).toStdString();
    EXPECT_EQ(file.GetHeader().size(), 1999); // 4000 bytes less the mark, in 16-bit units
    EXPECT_TRUE(file.GetTail().endsWith(u" fin-ü"));
    // The file has 2 + 6014 * 2 = 12030 bytes, so the last 4000 start at byte 8030, on a unit
    // boundary. They hold no mark and give a full 2000 units, one more than the header. Without
    // the encoding found at the start, the tail could not be decoded correctly.
    EXPECT_EQ(file.GetTail().size(), 2000);

    // E9 and FF are not valid UTF-8 here and there is no mark, so the bytes are expected to be
    // read as Latin-1, one character each.
    qortest::WriteFile(dir / "latin1.txt", "caf\xE9 \xFF");
    EXPECT_EQ(TextFileHeaderAndTail(TPath(dir / "latin1.txt"), 4000, true).GetHeader(), TString(u"café ÿ"));

    // The length is given because the text contains a zero byte, at which a plain C string would
    // end. FE FF is the big-endian mark, which is refused rather than misread.
    qortest::WriteFile(dir / "be.txt", std::string("\xFE\xFF\0a", 4));
    try {
        TextFileHeaderAndTail(TPath(dir / "be.txt"), 4000, true);
        FAIL() << "no exception";
    } catch (const QorvaneException& e) {
        EXPECT_EQ(e.GetMessage().toStdString(), "Unsupported encoding.");
    }
    EXPECT_THROW(TextFileHeaderAndTail(TPath(dir / "missing.txt"), 4000, true), TPath::Exception);
}

TEST(LogHeaderAndTailParser, FirstOpenAndCloseLastRotation)
{
    // Each kind of event appears twice with different paths, so the result shows which one wins:
    // a.txt for open, e.txt for close, and d.txt for the later rotation.
    const std::string text = Event("open-log", R"({"path":"/l/a.txt"})") + Event("open-log", R"({"path":"/l/b.txt"})") +
                             Event("info", R"({"msg":"x"})") +
                             Event("ROTATE-LOG", R"({"new-path":"/l/c.txt","old-path":"/l/a.txt"})") +
                             Event("rotate-log", R"({"new-path":"/l/d.txt","old-path":"/l/a.txt"})") +
                             Event("close-log", R"({"path":"/l/e.txt"})") + Event("close-log", R"({"path":"/l/f.txt"})");
    const LogHeaderAndTailParser parser(TString::fromStdString(text));
    EXPECT_EQ(parser.GetOpenLogEvent().GetPath(), TPath(u"/l/a.txt"));
    EXPECT_EQ(parser.GetCloseLogEvent().GetPath(), TPath(u"/l/e.txt"));
    EXPECT_EQ(parser.GetRotateLogEvent().GetNewPath(), TPath(u"/l/d.txt"));
    EXPECT_EQ(parser.GetRotateLogEvent().GetOldPath(), TPath(u"/l/a.txt"));

    // Capitals are found; an event split over two lines is not; escapes stay as written.
    const LogHeaderAndTailParser capitals(TString::fromStdString(Event("Rotate-Log", R"({"New-Path":"/x\\y","Old-Path":"/z"})")));
    // The event text holds two backslashes between x and y, and so does the expected path.
    // Decoding the JSON escape would leave only one.
    EXPECT_EQ(capitals.GetRotateLogEvent().GetNewPath(), TPath(u"/x\\\\y"));
    const LogHeaderAndTailParser split(u"{\"k\":\"open-log\",\"v\":\n{\"path\":\"/l/a.txt\"}}");
    EXPECT_TRUE(split.GetOpenLogEvent().GetPath().IsEmpty());
    // Empty input is not an error; the events exist but their paths are empty.
    const LogHeaderAndTailParser none(u"");
    EXPECT_TRUE(none.GetRotateLogEvent().GetNewPath().IsEmpty() && none.GetRotateLogEvent().GetOldPath().IsEmpty());
}

TEST(RotatedLogsSet, PathsOnlyAfterReading)
{
    qortest::TempDir dir;
    qortest::WriteFile(dir / "plain.txt", Event("info", R"({"msg":"no open-log"})"));
    RotatedLogsSet set(TPath(dir / "plain.txt"), PathConfinement({TPath(dir.str())}));
    try {
        // Calling GetPaths too early throws instead of returning an empty list, which could be
        // mistaken for a log without a chain.
        set.GetPaths();
        FAIL() << "no exception";
    } catch (const QorvaneException& e) {
        EXPECT_EQ(e.GetMessage().toStdString(), "RotatedLogsSet: ReadLogSet must be called before GetPaths!");
    }
    set.ReadLogSet();
    // The start file itself is not listed, and without an open-log event there is nothing to
    // follow.
    EXPECT_TRUE(set.GetPaths().empty());
}

TEST(RotatedLogsSet, AFileThatIsGoneIsListedAndTheErrorPasses)
{
    qortest::TempDir dir;
    // The start file points to a.txt, which is never written.
    qortest::WriteFile(dir / "start.txt", Event("open-log", R"({"path":")" + dir / "a.txt" + R"("})"));
    RotatedLogsSet set(TPath(dir / "start.txt"), PathConfinement({TPath(dir.str())}));
    EXPECT_THROW(set.ReadLogSet(), TPath::Exception);
    // The path is recorded before the failed read, so a caller that catches the exception can
    // still get the list.
    EXPECT_EQ(Texts(set.GetPaths()), std::vector<std::string>{dir / "a.txt"});
}

// Every chain the generator lays out, read as the crash package reads it: confined to
// the scenario's dump and log directories.
class FixtureChains : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureChains, AgreeWithTheGenerator)
{
    qortest::TempDir dir;
    const auto world = qortest::MakeCrashFixture(GetParam(), dir.path() / "world");
    // The roots come from the generated description, so the confinement matches the directories
    // the fixture really laid out.
    std::vector<TPath> roots{TPath(world.at("log_dir").get<std::string>())};
    for (const auto& d : world.at("dump_dirs"))
        roots.emplace_back(d.get<std::string>());
    const PathConfinement confinement(roots);

    // With no chains the loop below would run zero times and the test would pass without checking
    // anything.
    ASSERT_FALSE(world.at("chains").empty());
    std::string log;
    for (const auto& chain : world.at("chains")) {
        SCOPED_TRACE(chain.at("case").get<std::string>());
        RotatedLogsSet set(TPath(chain.at("start").get<std::string>()), confinement);
        std::string thrown;
        // A chain that loops back on itself must still end.
        qortest::FinishesWithin(std::chrono::seconds(20), "reading the chain", [&] {
            try {
                // Output is collected over all the chains for the check at the end. When
                // ReadLogSet throws, the append is skipped and only the message is kept.
                log += qortest::StdoutOf([&] { set.ReadLogSet(); });
            } catch (const QorvaneException& e) {
                thrown = e.GetMessage().toStdString();
            }
        });
        // An empty string stands for "nothing thrown", so one comparison catches both a missing
        // and an unexpected exception.
        EXPECT_EQ(thrown, chain.at("throws").get<bool>() ? "ReadLogSet has exceeded the max iteration count!" : "");
        std::vector<std::string> expected;
        // Passing the expected text through TPath gives both sides the same native form.
        for (const auto& p : chain.at("paths"))
            expected.push_back(TPath(p.get<std::string>()).NativeString().toStdString());
        // Checked for chains that throw as well: the paths gathered up to the iteration limit
        // remain available.
        EXPECT_EQ(Texts(set.GetPaths()), expected);
    }
    // Leaving out a path must not be silent. Only this scenario is required to print the notice.
    if (std::string(GetParam()) == "hostile-paths") {
        EXPECT_NE(log.find("lies outside the dump and log directories; it is not included."), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FixtureChains, ::testing::Values("rotated-logs", "hostile-paths"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // Test names may not contain a hyphen, so "rotated-logs" becomes
                             // "rotatedlogs".
                             std::erase(name, '-');
                             return name;
                         });
