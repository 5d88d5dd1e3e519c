// The crash handler's annotation reader on dumps written by a crashed process: the
// generator's corpus of well-formed and broken dumps, read failures, and a mutation
// run (meant to be run under AddressSanitizer and UndefinedBehaviorSanitizer too).

#include "CrashFixtures.h"
#include "CrashpadAnnotationReader.h"
#include "DumpFilesystems.h"
#include "Singleton.h"
#include "testsupport/CapturedOutput.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>

using namespace QorErrorReporting;

namespace {

const TString kKey = u"crash-manifest-data";

template <typename FS>
class InstalledFilesystem {
public:
    InstalledFilesystem() { Singleton<Filesystem>::SetTestInstance(&fs); }
    ~InstalledFilesystem() { Singleton<Filesystem>::SetTestInstance(nullptr); }
    FS fs;
};

// Each annotation the generator declares, read from its dump; returns the log output.
std::string ExpectCorpusReads(const char* scenario)
{
    qortest::TempDir dir;
    const auto world = qortest::MakeCrashFixture(scenario, dir.path() / "world");
    InstalledFilesystem<qortest::CountingFilesystem> counted;
    std::vector<std::optional<TString>> values;
    const std::string log = qortest::StdoutOf([&] {
        for (const auto& record : world.at("annotations"))
            values.push_back(ReadCrashpadSimpleAnnotation(TPath(record.at("dump").get<std::string>()), kKey));
    });
    int read = 0;
    auto next = values.begin();
    for (const auto& record : world.at("annotations")) {
        const std::optional<TString>& value = *next++;
        SCOPED_TRACE(record.at("case").get<std::string>());
        const auto& expected = record.at("annotation");
        if (expected.is_null()) {
            EXPECT_FALSE(value) << value->left(80).toStdString();
            continue;
        }
        if (!value) {
            ADD_FAILURE() << "no value";
            continue;
        }
        ++read;
        std::smatch shortened;
        const std::string text = expected;
        if (std::regex_match(text, shortened, std::regex("<([0-9]+) characters>")))
            EXPECT_EQ(value->size(), std::stoll(shortened[1]));
        else
            EXPECT_EQ(value->toStdString(), text);
    }
    EXPECT_GT(read, 3);
    // The largest read is one string of at most 4 MiB, never a whole dump.
    EXPECT_LE(counted.fs.reads.largest, 0x400000u);
    return log;
}

} // namespace

TEST(CrashpadAnnotationReader, WellFormedAndHostileAnnotations)
{
    const std::string log = ExpectCorpusReads("annotations");
    // version0 and two-info-streams (whose first stream is of version 0) warn.
    EXPECT_NE(log.find("Unsupported MinidumpCrashpadInfo version '0' encountered while reading crash annotations from '"),
              std::string::npos)
        << log;
}

TEST(CrashpadAnnotationReader, MalformedCorpusGivesNoValueAndNeverCrashes)
{
    const std::string log = ExpectCorpusReads("malformed-annotations");
    EXPECT_EQ(log.find("Error occurred"), std::string::npos) << log;
}

TEST(CrashpadAnnotationReader, ReadFailuresAreWarningsWithoutValue)
{
    InstalledFilesystem<qortest::MemoryDumpFilesystem> memory;
    memory.fs.Set(std::string("MDMP") + std::string(60, '\x01'));
    memory.fs.readFails = true;
    std::optional<TString> unreadable, gone;
    const std::string log = qortest::StdoutOf([&] {
        unreadable = ReadCrashpadSimpleAnnotation(TPath(u"/d/x.dmp"), kKey);
        memory.fs.readFails = false;
        memory.fs.sizeThrows = true;
        gone = ReadCrashpadSimpleAnnotation(TPath(u"/d/gone.dmp"), kKey);
    });
    EXPECT_FALSE(unreadable);
    EXPECT_FALSE(gone);
    EXPECT_NE(log.find("Error occurred while reading Crashpad annotations from minidump '/d/x.dmp': Could not read"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Error occurred while reading Crashpad annotations from minidump '/d/gone.dmp': "
                       "TFilesystem: '/d/gone.dmp' does not exist."),
              std::string::npos)
        << log;

    // An empty file is not read at all, and logs nothing.
    memory.fs.sizeThrows = false;
    memory.fs.Set("");
    std::optional<TString> empty;
    EXPECT_EQ(qortest::StdoutOf([&] { empty = ReadCrashpadSimpleAnnotation(TPath(u"/d/empty.dmp"), kKey); }), "");
    EXPECT_FALSE(empty);
    EXPECT_EQ(memory.fs.reads.calls, 0u);
}

// Broken copies of valid dumps: flipped bytes, fields set to values at the edges of
// the bounds rules, cut files, and the same bytes at the front of a dump of 6 GiB.
// Whatever the bytes, the reader returns (a value or none) and reads no dump whole.
TEST(CrashpadAnnotationReader, MutationRun)
{
    qortest::TempDir dir;
    const auto world = qortest::MakeCrashFixture("malformed-annotations", dir.path() / "world");
    std::vector<std::string> seeds;
    for (const auto& record : world.at("annotations")) {
        const std::string kase = record.at("case");
        if (kase == "stream-count-4096" || kase == "dictionary-count-4096" || kase == "value-at-end-unterminated" ||
            kase == "key-and-value-share-a-string" || kase == "empty-value")
            seeds.push_back(qortest::ReadFile(record.at("dump")));
    }
    ASSERT_EQ(seeds.size(), 5u);

    InstalledFilesystem<qortest::MemoryDumpFilesystem> memory;
    std::mt19937_64 random(0x5EED);
    const std::uint32_t edges[] = {0, 1, 3, 4, 8, 12, 40, 0x400000, 0x400001, 0x7FFFFFFF, 0x80000000,
                                   0xFFFFFFF0, 0xFFFFFFFC, 0xFFFFFFFF, 4096, 4097};
    constexpr int kRounds = 3000;
    int values = 0;
    int tooLargeRead = -1; // the first round that read more than one string may take
    qortest::StdoutOf([&] {
        for (int round = 0; round < kRounds && tooLargeRead < 0; ++round) {
            std::string bytes = seeds[round % seeds.size()];
            const int mutations = 1 + int(random() % 4);
            for (int m = 0; m < mutations && bytes.size() >= 4; ++m) {
                // Mostly the first bytes, where the header, directory and dictionary lie.
                const std::size_t span = random() % 2 ? std::min<std::size_t>(bytes.size(), 512) : bytes.size();
                const std::size_t at = random() % (span - 3);
                switch (random() % 4) {
                case 0:
                    bytes[at] = char(random());
                    break;
                case 1: {
                    std::uint32_t v = edges[random() % std::size(edges)];
                    if (random() % 3 == 0)
                        v = std::uint32_t(bytes.size() - random() % 8);
                    std::memcpy(bytes.data() + at - at % 4, &v, 4);
                    break;
                }
                case 2:
                    bytes.resize(random() % bytes.size() + 1);
                    break;
                default:
                    bytes[at] ^= char(1u << (random() % 8));
                }
            }
            memory.fs.Set(bytes, round % 10 == 0 ? 6ULL << 30 : 0);
            values += ReadCrashpadSimpleAnnotation(TPath(u"/d/mutated.dmp"), kKey).has_value() ? 1 : 0;
            if (memory.fs.reads.largest > 0x400000u)
                tooLargeRead = round;
        }
    });
    ASSERT_EQ(tooLargeRead, -1) << "round " << tooLargeRead << " read " << memory.fs.reads.largest << " bytes at once";
    // Some mutations leave the annotation readable; the run covers both outcomes.
    EXPECT_GT(values, 0);
    EXPECT_LT(values, kRounds);
}

TEST(CrashpadAnnotationReader, AGiantDumpIsReadAWindowAtATime)
{
    qortest::TempDir dir;
    const auto world = qortest::MakeCrashFixture("annotations", dir.path() / "world");
    std::string head;
    std::string expected;
    for (const auto& record : world.at("annotations")) {
        if (record.at("case") == "inside-logdir") {
            head = qortest::ReadFile(record.at("dump"));
            expected = record.at("annotation");
        }
    }
    ASSERT_FALSE(head.empty());
    InstalledFilesystem<qortest::MemoryDumpFilesystem> memory;
    memory.fs.Set(head, 6ULL << 30);
    EXPECT_EQ(ReadCrashpadSimpleAnnotation(TPath(u"/d/giant.dmp"), kKey).value_or(u"-").toStdString(), expected);
    EXPECT_LE(memory.fs.reads.bytes, 256u * 1024);
}

// A dictionary whose count lies just below 4 GiB and whose entries lie past it, in a
// dump of a little over 4 GiB: entry offsets summed in 32 bits would wrap to the header.
TEST(CrashpadAnnotationReader, OffsetsNearTheFourGibibyteLimitDoNotWrap)
{
    const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    std::string head = "MDMP" + u32(0xA793) + u32(1) + u32(32) + std::string(16, '\0');
    head += u32(0x43500001) + u32(52) + u32(64) + std::string(20, '\0'); // directory at 32
    head += u32(1) + std::string(36, '\0') + u32(0xFFFFFFFC);             // information stream at 64
    head.resize(128, '\0');
    head += u32(19) + "crash-manifest-data" + std::string(9, '\0'); // key at 128
    head += u32(5) + "value";                                         // value at 160

    InstalledFilesystem<qortest::MemoryDumpFilesystem> memory;
    memory.fs.Set(head, (1ULL << 32) + 16);
    memory.fs.pieces = {{0xFFFFFFFC, u32(1) + u32(128) + u32(160)}};
    EXPECT_EQ(ReadCrashpadSimpleAnnotation(TPath(u"/d/high.dmp"), kKey).value_or(u"-").toStdString(), "value");
}
