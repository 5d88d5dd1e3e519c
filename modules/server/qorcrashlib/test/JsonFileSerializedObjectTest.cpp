#include "JsonFileSerializedObject.h"
#include "RecordTestSupport.h"
#include "testsupport/CapturedOutput.h"
#include "testsupport/PlantedLinks.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace QorErrorReporting;
using Fault = qortest::FaultInjectingFilesystem::Fault;

namespace {

// A record of two texts, written "zeta" before "alpha" to show that member order is kept.
class NoteRecord : public JsonFileSerializedObject {
public:
    NoteRecord(std::string zeta, std::string alpha) : zeta(std::move(zeta)), alpha(std::move(alpha)) {}
    explicit NoteRecord(const Json::Value& json)
        : zeta(Json::GetString(json.at("zeta"))), alpha(Json::GetString(json.at("alpha")))
    {
    }
    Json::Value ToJson() const override
    {
        Json::Value json = Json::Value::object();
        json["zeta"] = zeta;
        json["alpha"] = alpha;
        return json;
    }

    std::string zeta;
    std::string alpha;
};

// The same record as a file the product may write: never moved aside.
class ProductNote : public NoteRecord {
public:
    static constexpr bool kSetAsideWhenUnreadable = false;
    using NoteRecord::NoteRecord;
};

class JsonFileRecord : public qortest::RecordTest {};

} // namespace

TEST_F(JsonFileRecord, SaveReplacesTheWholeFileWithOneLineInMemberOrder)
{
    NoteRecord record("first, and longer than the second", "x");
    record.SetFilePath(PathOf("note.json"));
    record.Save();
    record.zeta = "é \"quoted\"\n\t\x01";
    record.alpha = "ü/∑";
    record.Save();

    // Raw UTF-8, escapes only where JSON needs them, no white space, no line end.
    EXPECT_EQ(Read("note.json"), "{\"zeta\":\"é \\\"quoted\\\"\\n\\t\\u0001\",\"alpha\":\"ü/∑\"}");
    EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{"note.json"}) << "no temporary file is left";

    const auto loaded = JsonFileSerializedObject::Load<NoteRecord>(PathOf("note.json"));
    EXPECT_EQ(loaded->zeta, record.zeta);
    EXPECT_EQ(loaded->alpha, record.alpha);
    EXPECT_EQ(loaded->GetFilePath(), PathOf("note.json"));
}

TEST_F(JsonFileRecord, BindingHappensOnceAndSavingNeedsIt)
{
    NoteRecord unbound("a", "b");
    EXPECT_TRUE(unbound.GetFilePath().IsEmpty());
    EXPECT_EQ(qortest::ThrownQorvane([&] { unbound.Save(); }),
              std::make_pair(std::string("Cannot save object as the path is not set"), 0x8F2348D8u));
    EXPECT_TRUE(qortest::FileNames(dir.path()).empty());

    NoteRecord record("a", "b");
    record.SetFilePath(PathOf("note.json"));
    record.Save();
    const auto loaded = JsonFileSerializedObject::Load<NoteRecord>(PathOf("note.json"));
    for (const TPath& again : {PathOf("note.json"), PathOf("other.json")}) {
        const auto [message, id] = qortest::ThrownQorvane([&] { loaded->SetFilePath(again); });
        EXPECT_EQ(message, "Object is already serialized to a different location.Use RenameFilePath to change "
                           "serialized file location.Current serialization path is: '" + (dir / "note.json") + "'.");
        EXPECT_EQ(id, 0x8F2378B2u);
    }
}

TEST_F(JsonFileRecord, RenameMovesTheFileRefusesAnotherFileAndOnlyWarnsForItsOwn)
{
    NoteRecord record("a", "b");
    record.SetFilePath(PathOf("one.json"));
    record.Save();

    record.RenameFilePath(PathOf("two.json"));
    record.alpha = "after rename";
    record.Save();
    EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{"two.json"});
    EXPECT_EQ(Read("two.json"), "{\"zeta\":\"a\",\"alpha\":\"after rename\"}");

    qortest::WriteFile(dir / "taken.json", "other record");
    const auto [message, id] = qortest::ThrownQorvane([&] { record.RenameFilePath(PathOf("taken.json")); });
    EXPECT_EQ(message, "Cannot rename file because destination already exists!Original file: '" + (dir / "two.json") +
                           "'. Destination file: '" + (dir / "taken.json") + "'");
    EXPECT_EQ(id, 0x8F2361B6u);
    EXPECT_EQ(record.GetFilePath(), PathOf("two.json"));
    EXPECT_EQ(Read("taken.json"), "other record");

    EXPECT_EQ(qortest::StdoutOf([&] { record.RenameFilePath(PathOf("two.json")); }),
              "Not renaming file because destination already exists. " + (dir / "two.json") + "\n");
    EXPECT_EQ(Read("two.json"), "{\"zeta\":\"a\",\"alpha\":\"after rename\"}");
}

TEST_F(JsonFileRecord, TextThatIsNoJsonIsReportedWithTheTextAndMovedAside)
{
    for (const std::string text : {"", "{\"zeta\":\"a\",\"al", "not json at all"}) {
        qortest::WriteFile(dir / "note.json", text);
        std::pair<std::string, std::uint32_t> thrown;
        const std::string log = qortest::StdoutOf([&] {
            thrown = qortest::ThrownQorvane([&] { JsonFileSerializedObject::Load<NoteRecord>(PathOf("note.json")); });
        });
        const auto& [message, id] = thrown;
        EXPECT_EQ(message, "Failed to read following content as JSON: '" + text + "'");
        EXPECT_EQ(id, 0u) << "this failure carries no error site";
        EXPECT_NE(log.find("moved aside to '" + (dir / "note.json.corrupt") + "'"), std::string::npos) << log;
        EXPECT_EQ(Read("note.json.corrupt"), text) << "kept, not deleted";
        EXPECT_FALSE(std::filesystem::exists(dir / "note.json"));
        std::filesystem::rename(dir / "note.json.corrupt", dir / ("kept-" + std::to_string(text.size())));
    }

    // A second unreadable file of the same name does not replace the first copy.
    qortest::WriteFile(dir / "note.json.corrupt", "earlier");
    qortest::WriteFile(dir / "note.json", "[");
    EXPECT_THROW(qortest::StdoutOf([&] { JsonFileSerializedObject::Load<NoteRecord>(PathOf("note.json")); }),
                 QorvaneException);
    EXPECT_EQ(Read("note.json.corrupt"), "earlier");
    EXPECT_EQ(Read("note.json.2.corrupt"), "[");
}

TEST_F(JsonFileRecord, ARecordTheReaderRejectsIsMovedAsideAndItsErrorPasses)
{
    qortest::WriteFile(dir / "note.json", "{\"zeta\":1,\"alpha\":\"b\"}");
    EXPECT_THROW(qortest::StdoutOf([&] { JsonFileSerializedObject::Load<NoteRecord>(PathOf("note.json")); }),
                 Json::TypeError);
    EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{"note.json.corrupt"});
}

// Above the size cap a file is refused without being read (20 MiB of "[" once took
// gigabytes to parse); a reporter's record is then set aside, a product's file stays.
TEST_F(JsonFileRecord, AFileAboveTheSizeCapIsRefusedUnread)
{
    const std::string huge(JsonFileSerializedObject::kMaxRecordBytes + 1, '[');
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours);
        qortest::WriteFile(dir / "note.json", huge);
        fs.read.clear();
        const std::string log = qortest::StdoutOf([&] {
            EXPECT_THROW(ours ? (void)JsonFileSerializedObject::Load<NoteRecord>(PathOf("note.json"))
                              : (void)JsonFileSerializedObject::Load<ProductNote>(PathOf("note.json")),
                         JsonFileSerializedObject::RecordTooLarge);
        });
        EXPECT_NE(log.find("holds " + std::to_string(huge.size()) + " bytes, more than the 4194304 bytes a record or "
                           "manifest may hold; it is not read."),
                  std::string::npos)
            << log;
        EXPECT_TRUE(fs.read.empty()) << "not read";
        EXPECT_EQ(qortest::FileNames(dir.path()),
                  std::vector<std::string>{ours ? "note.json.corrupt" : "note.json"});
        std::filesystem::remove(dir / (ours ? "note.json.corrupt" : "note.json"));
    }

    // Within the cap, nesting is bounded too: what parsing costs stays near the text's
    // size, and no text nests deep enough to exhaust the stack of whatever walks the value.
    for (const std::size_t depth : {Json::kMaxParseDepth + 1, std::size_t(100000)})
        for (const bool ours : {true, false}) {
            SCOPED_TRACE(testing::Message() << depth << (ours ? " ours" : " the product's"));
            const std::string text = "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
            qortest::WriteFile(dir / "note.json", text);
            const std::string log = qortest::StdoutOf([&] {
                EXPECT_THROW(ours ? (void)JsonFileSerializedObject::Load<NoteRecord>(PathOf("note.json"))
                                  : (void)JsonFileSerializedObject::Load<ProductNote>(PathOf("note.json")),
                             JsonFileSerializedObject::RecordTooLarge);
            });
            EXPECT_NE(log.find("nests arrays and objects deeper than the 256 levels a record or manifest may hold; "
                               "it is not read."),
                      std::string::npos)
                << log.substr(0, 2000);
            const std::string left = ours ? "note.json.corrupt" : "note.json";
            EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{left});
            EXPECT_EQ(Read(left), text);
            std::filesystem::remove(dir / left);
        }
    EXPECT_NO_THROW(Json::Parse(std::string(Json::kMaxParseDepth, '[') + std::string(Json::kMaxParseDepth, ']')));
}

// A file the product writes may be caught half-written: it stays for a later read.
TEST_F(JsonFileRecord, AProductFileThatCannotBeReadStaysWhereItIs)
{
    for (const std::string text : {"{\"zeta\":\"a\",\"al", "{\"zeta\":1,\"alpha\":\"b\"}"}) {
        qortest::WriteFile(dir / "note.json", text);
        const std::string log = qortest::StdoutOf(
            [&] { EXPECT_ANY_THROW(JsonFileSerializedObject::Load<ProductNote>(PathOf("note.json"))); });
        EXPECT_EQ(log.find("moved aside"), std::string::npos);
        EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{"note.json"});
        EXPECT_EQ(Read("note.json"), text);
    }
}

TEST_F(JsonFileRecord, AFileThatCannotBeReadIsNeitherMovedNorMade)
{
    EXPECT_THROW(JsonFileSerializedObject::Load<NoteRecord>(PathOf("missing.json")), TPath::Exception);
    EXPECT_TRUE(qortest::FileNames(dir.path()).empty());
}

// Every failure of a save surfaces, and the record's file keeps its earlier content
// (or stays absent), with no temporary file left behind.
TEST_F(JsonFileRecord, AFailedSaveThrowsAndLeavesTheEarlierRecordWhole)
{
    const std::string writeError = "Failed to write file: '" + (dir / "note.json") + "'";
    const struct {
        Fault fault;
        std::string message; // empty: the facade's own exception
        std::uint32_t id;
    } cases[] = {
        {Fault::OpenFails, "Failed to open file for writing: '" + (dir / "note.json") + "'", 0x8F23BD92},
        {Fault::WriteFailsPartWay, writeError, 0x8F23BD92},
        {Fault::DiskFull, writeError, 0x8F23BD92},
        {Fault::SyncFails, "", 0},
        {Fault::RenameFails, "", 0},
    };
    const std::string old = "{\"zeta\":\"old\",\"alpha\":\"record\"}";
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fault));
        for (const bool existed : {true, false}) {
            std::filesystem::remove(dir / "note.json");
            if (existed)
                qortest::WriteFile(dir / "note.json", old);
            NoteRecord record(std::string(64 * 1024, 'n'), "new");
            record.SetFilePath(PathOf("note.json"));

            fs.fault = c.fault;
            const auto [message, id] = qortest::ThrownQorvane([&] { record.Save(); });
            fs.fault = Fault::None;
            if (!c.message.empty()) {
                EXPECT_EQ(message, c.message);
                EXPECT_EQ(id, c.id);
            }
            EXPECT_EQ(qortest::FileNames(dir.path()), existed ? std::vector<std::string>{"note.json"} : std::vector<std::string>{});
            if (existed) {
                EXPECT_EQ(Read("note.json"), old);
            }

            record.Save(); // the same record saves once the fault is gone
            EXPECT_EQ(Read("note.json"), Json::Write(record.ToJson()));
        }
    }
    // Written beside the record, then renamed.
    EXPECT_EQ(fs.written.front().Parent(), PathOf("note.json").Parent());
    EXPECT_TRUE(fs.written.front().Filename().NativeString().startsWith(u"note.json.tmp-")) << fs.written.front().ToUtf8();
}

// A record is never written larger than its kind reads back: such a save is refused, and the
// record's file keeps what it held (one that could not be read back would be set aside).
TEST_F(JsonFileRecord, ARecordLargerThanItIsReadBackIsNotWritten)
{
    NoteRecord record("small", "record");
    record.SetFilePath(PathOf("note.json"));
    record.Save();
    const std::string saved = Read("note.json");
    record.zeta.assign(JsonFileSerializedObject::kMaxRecordBytes, 'z');
    EXPECT_THROW(record.Save(), JsonFileSerializedObject::RecordTooLarge);
    EXPECT_EQ(Read("note.json"), saved);
    EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{"note.json"});
    record.zeta.resize(JsonFileSerializedObject::kMaxRecordBytes - 100);
    record.Save(); // what fits is written, and read back
    EXPECT_EQ(JsonFileSerializedObject::Load<NoteRecord>(PathOf("note.json"))->zeta, record.zeta);
}

// Records lie also in crash folders that other processes write: whatever they put beside
// a record, a save writes only a new file of its own and then renames it into place.
TEST_F(JsonFileRecord, ASaveNeverWritesThroughALinkAndLeavesAnOwnerOnlyFile)
{
    const qortest::PlantedLinks links(dir.path());
    for (const char* planted : {"note.json.tmp", "note.json"})
        ASSERT_TRUE(links.At(dir / planted));
    NoteRecord record("a", "b");
    record.SetFilePath(PathOf("note.json"));
    const mode_t umask = ::umask(0);
    record.Save();
    record.Save();
    ::umask(umask);

    EXPECT_TRUE(links.VictimUntouched());
    struct stat st{};
    ASSERT_EQ(::lstat((dir / "note.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Read("note.json"), Json::Write(record.ToJson()));
    // A new temporary name for every save.
    ASSERT_EQ(fs.written.size(), 2u);
    EXPECT_NE(fs.written[0], fs.written[1]);
}

// A process killed at any moment of a save leaves the old or the new record.
TEST_F(JsonFileRecord, AKilledSaveLeavesTheOldOrTheNewRecord)
{
    Singleton<Filesystem>::SetTestInstance(nullptr);
    NoteRecord first(std::string(1 << 20, 'a'), "first");
    NoteRecord second(std::string(1 << 20, 'b'), "second");
    first.SetFilePath(PathOf("note.json"));
    second.SetFilePath(PathOf("note.json"));
    first.Save();
    const std::string texts[] = {Json::Write(first.ToJson()), Json::Write(second.ToJson())};

    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                for (int i = 0;; ++i)
                    (i % 2 ? first : second).Save();
            } catch (...) {
            }
            ::_exit(1); // never back into the test runner
        }
        ::usleep(2000 + 1500 * round);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string text = Read("note.json");
        EXPECT_TRUE(text == texts[0] || text == texts[1]) << "round " << round << ": a torn record of " << text.size() << " bytes";
        // The loaded record is whole too.
        EXPECT_NO_THROW(JsonFileSerializedObject::Load<NoteRecord>(PathOf("note.json")));
    }
}

TEST_F(JsonFileRecord, UnexpectedParameterMessage)
{
    EXPECT_EQ(JsonFileSerializedObject::UnexpectedParameterInJSonMessage(u"extra").toStdString(),
              "Ignoring unexpected parameter 'extra' in JSON string");
}
