// The recognisers and the factory that types a listed file: a table of names with
// what each must become, and the fixture generator's scenarios judged against its
// own expectations.

#include "CrashArtifactFile.h"
#include "CrashFixtures.h"
#include "CrashpadMinidumpArtifactFile.h"
#include "GdbStacksArtifactFile.h"
#include "JavaArtifactFile.h"
#include "OstraMinidumpArtifactFile.h"
#include "OxbelMinidumpArtifactFile.h"
#include "QorMinidumpArtifactFile.h"
#include "TUUIDUtils.h"
#include "qorsys/QorvaneException.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <string>

using namespace QorErrorReporting;

namespace {

// Stands in wherever a test needs a last write time but does not examine it. Describe leaves the
// time out of its line, so no expected text depends on this value.
const DateTime kWritten = DateTime::FromUnixTime(1714557600, false);

// Tells the recogniser from the dynamic type of the object the factory returned, so a test sees
// which class accepted a name even where two classes would report the same kind and process. The
// casts are on pointers, so a type that does not fit gives null and the next one is tried.
std::string RecogniserOf(const CrashArtifactFile& a)
{
    if (dynamic_cast<const CrashpadMinidumpArtifactFile*>(&a))
        return "CrashpadMinidump";
    if (dynamic_cast<const QorMinidumpArtifactFile*>(&a))
        return "QorMinidump";
    if (dynamic_cast<const OstraMinidumpArtifactFile*>(&a))
        return "OstraMinidump";
    if (dynamic_cast<const OxbelMinidumpArtifactFile*>(&a))
        return "OxbelMinidump";
    if (dynamic_cast<const JavaArtifactFile*>(&a))
        return "Java";
    if (dynamic_cast<const GdbStacksArtifactFile*>(&a))
        return "GdbStacks";
    // An object of none of the six classes, which is what the factory gives for a name nobody
    // recognises. The generator comparison below falls back to the same "-", so the two sides must
    // keep the same placeholder.
    return "-";
}

// Everything a recogniser concluded, as one line: recogniser, kind, process, pid,
// primary, then the facts the name carries.
std::string Describe(const CrashArtifactFile& a)
{
    // A missing pid is shown as "-", while pid 0 is a value: a database file of the crash handler
    // gives "'worker' -", but an unrecognised file gives "- Unknown '' 0", because it does report
    // a pid.
    std::string text = RecogniserOf(a) + " " + CrashArtifactFile::ConvertArtifactTypeToString(a.GetType()).toStdString() +
                       " '" + a.GetCrashProcessName().toStdString() + "' " +
                       (a.HasPid() ? std::to_string(a.GetCrashProcessId()) : "-") +
                       (a.IsPrimaryDumpFile() ? " primary" : "");
    // Each optional fact is asked for with its Has method first, since the getters throw for a
    // fact the name does not carry. The order cid, guid, start, ts, sig is part of the format:
    // every expected string in the tables follows it.
    if (a.HasCrashCorrelationId())
        text += " cid=" + a.GetCrashCorrelationId().ToString().toStdString();
    if (a.HasGuidInFilename())
        text += " guid=" + a.GetGuidInFilename().ToString().toStdString();
    if (a.HasProcessStartDateTime())
        text += " start=" + a.GetProcessStartDateTime().toStdString();
    if (a.HasCrashTimestamp())
        text += " ts=" + std::to_string(a.GetCrashTimestamp());
    // The signal is read through GdbStacksArtifactFile itself, so for an artifact of another class
    // the line ends without a sig part.
    if (auto* gdb = dynamic_cast<const GdbStacksArtifactFile*>(&a))
        text += " sig=" + std::to_string(gdb->GetSignal());
    return text;
}

// Runs a path through the whole factory, so the order in which recognisers are tried is tested
// along with their patterns. The result is dereferenced at once, which relies on the factory
// returning an object for unrecognised names too. The size 1234 does not show in the line.
std::string Recognise(const std::string& path)
{
    return Describe(*CrashArtifactFile::Make(TPath(path), 1234, kWritten));
}

// A crash folder named by 32 hexadecimal digits. The closing slash lets a test append a file name
// directly, and the leading one is cut off where the folder is nested under another.
const std::string kCrash = "/dumps/0123456789abcdef0123456789abcdef.crash/";
// The digits of kCrash as Describe prints them: hyphenated, in lower case and with the leading
// space that separates the facts. It must change together with kCrash and kGuid.
const std::string kCid = " cid=01234567-89ab-cdef-0123-456789abcdef";
const std::string kJava = "/dumps/java/";
const std::string kGuid = "01234567-89ab-cdef-0123-456789abcdef";

} // namespace

// Compares the complete line for each name, so an unexpected extra fact fails as well as a missing
// one. The near misses differ from a good name in one detail, such as a folder with 31 digits
// instead of 32 or an extension in capitals.
TEST(ArtifactRecognisers, NamesOfEveryFamilyAndTheirNearMisses)
{
    // In a crash folder the last number before the suffix is the pid and all before it is the
    // process: "my.app.12.4711.dmp" gives 'my.app.12' and 4711, and the debugger-style
    // "stacks_worker.4711.11.1690000000.txt" gives pid 1690000000. A pid of 99999999999 is beyond
    // a 32-bit int and becomes 0, yet the file stays recognised. An unknown suffix changes only
    // the kind: ".DMP" is still QorMinidump, but Unknown and not primary. A name starting with a
    // date and time keeps that start in its process name there, while outside a crash folder it
    // becomes the start time.
    const std::pair<std::string, std::string> cases[] = {
        // Product crash folders: the folder gives the correlation id, the suffix the kind.
        {kCrash + "worker.4711.dmp", "QorMinidump ProcessMiniDump 'worker' 4711 primary" + kCid},
        {kCrash + "worker.4711.full.dmp", "QorMinidump ProcessFullDump 'worker' 4711" + kCid},
        {kCrash + "worker.4711.manifest", "QorMinidump Manifest 'worker' 4711" + kCid},
        {kCrash + "worker.4711.log", "QorMinidump ErrorLog 'worker' 4711" + kCid},
        {kCrash + "worker.4711.testmetadata.json", "QorMinidump TestExecutionMetadata 'worker' 4711" + kCid},
        {kCrash + "worker.4711.DMP", "QorMinidump Unknown 'worker' 4711" + kCid},
        {kCrash + "my.app.12.4711.dmp", "QorMinidump ProcessMiniDump 'my.app.12' 4711 primary" + kCid},
        {kCrash + "sub/dir/worker.4711.dmp", "QorMinidump ProcessMiniDump 'worker' 4711 primary" + kCid},
        {"/dumps/0123456789ABCDEF0123456789ABCDEF.crashed/w.1.dmp", "QorMinidump ProcessMiniDump 'w' 1 primary" + kCid},
        // The last folder naming a correlation id wins.
        {"/dumps/ffffffffffffffffffffffffffffffff.crash/0123456789abcdef0123456789abcdef.crash/w.1.dmp",
         "QorMinidump ProcessMiniDump 'w' 1 primary" + kCid},
        {kCrash + "big.99999999999.dmp", "QorMinidump ProcessMiniDump 'big' 0 primary" + kCid},
        {kCrash + "stacks_worker.4711.11.1690000000.txt",
         "QorMinidump ErrorLog 'stacks_worker.4711.11' 1690000000" + kCid},
        {"/dumps/plain/worker.4711.dmp", "- Unknown '' 0"},
        {"/dumps/0123456789abcdef0123456789abcde.crash/worker.4711.dmp", "- Unknown '' 0"},
        {"/dumps/notes.log", "- Unknown '' 0"},
        // Database engine and in-house component, also inside a crash folder.
        {"/dumps/engine-error_812_07-2023-101502.dmp",
         "OstraMinidump ProcessMiniDump 'engine' 812 primary start=07-2023-101502"},
        {"/dumps/engine-error_812_07-2023-101502-full.dmp",
         "OstraMinidump ProcessFullDump 'engine' 812 start=07-2023-101502"},
        {kCrash + "engine-error_812_07-2023-101502.dmp",
         "OstraMinidump ProcessMiniDump 'engine' 812 primary start=07-2023-101502"},
        {"/dumps/20230701_101502-123_worker.4711.dmp",
         "OxbelMinidump ProcessMiniDump 'worker' 4711 primary start=20230701_101502-123"},
        {"/dumps/20230701_101502-123_worker.4711.full.dmp",
         "OxbelMinidump ProcessFullDump 'worker' 4711 start=20230701_101502-123"},
        {kCrash + "20230701_101502-123_tool.4800.dmp",
         "QorMinidump ProcessMiniDump '20230701_101502-123_tool' 4800 primary" + kCid},
        // The crash handler's database, either separator, before every other recogniser.
        {"/var/dumps/worker/database/pending/" + kGuid + ".dmp",
         "CrashpadMinidump ProcessMiniDump 'worker' - primary guid=" + kGuid},
        {"C:\\dumps\\worker\\database\\pending\\" + kGuid + ".dmp",
         "CrashpadMinidump ProcessMiniDump 'worker' - primary guid=" + kGuid},
        {kCrash + "helper/database/pending/01234567-89AB-CDEF-0123-456789ABCDEF.dmp",
         "CrashpadMinidump ProcessMiniDump 'helper' - primary guid=" + kGuid},
        {"/var/dumps/worker/database/pending/" + kGuid + ".log", "CrashpadMinidump ErrorLog 'worker' -" + std::string(" guid=") + kGuid},
        {"/var/dumps/worker/database/completed/" + kGuid + ".dmp", "- Unknown '' 0"},
        // JVM files: the word before the process decides, the extension plays no part.
        {kJava + "hs_err_worker_pid_4711.0123456789abcdef0123456789abcdef.log",
         "Java JavaFatalErrorLog 'worker' 4711 primary" + kCid},
        {kJava + "hs_err_worker_pid_4711.0123456789abcdef0123456789abcdef.txt",
         "Java JavaFatalErrorLog 'worker' 4711 primary" + kCid},
        {kJava + "java_heap_worker_pid_4711.0123456789abcdef0123456789abcdef.hprof",
         "Java JavaHeapDump 'worker' 4711" + kCid},
        {kJava + "jstack_worker_pid_4711.0123456789abcdef0123456789abcdef.txt", "Java JavaStackFile 'worker' 4711" + kCid},
        {kJava + "worker.4711.0123456789abcdef0123456789abcdef.manifest", "Java Manifest 'worker' 4711" + kCid},
        {kJava + "hs_err_pid4711.log", "- Unknown '' 0"},
        {kJava + "HS_ERR_worker_pid_4711.0123456789abcdef0123456789abcdef.log", "- Unknown '' 0"},
        {kJava + "hs_err_worker_pid_4711.0123456789abcdef0123456789abcde.log", "- Unknown '' 0"},
        // Debugger stacks: the process follows the last underscore that lets the rest match.
        {"/dumps/gdb/stacks_worker.4711.11.1690000000.txt",
         "GdbStacks GdbStacks 'worker' 4711 primary ts=1690000000 sig=11"},
        {"/dumps/gdb/gdb_stacks_my_proc.4711.11.1690000000.txt",
         "GdbStacks GdbStacks 'proc' 4711 primary ts=1690000000 sig=11"},
        {"/dumps/gdb/worker.4711.11.1690000000.txt", "- Unknown '' 0"},
        {"/dumps/gdb/worker.4711.11.1690000000.manifest", "GdbStacks Manifest 'worker' 4711 ts=1690000000 sig=11"},
        {"/dumps/gdb/worker.4711.11.1690000000.log", "GdbStacks Unknown 'worker' 4711 ts=1690000000 sig=11"},
        {"/dumps/gdb/stacks_worker.4711.11.1690000000.TXT",
         "GdbStacks Unknown 'stacks_worker' 4711 ts=1690000000 sig=11"},
        // A crash time after January 2038 keeps all its 64 bits.
        {"/dumps/gdb/stacks_worker.4711.6.4102444800.txt", "GdbStacks GdbStacks 'worker' 4711 primary ts=4102444800 sig=6"},
        {"/dumps/gdb/stacks_worker.4711.6.99999999999.txt",
         "GdbStacks GdbStacks 'worker' 4711 primary ts=99999999999 sig=6"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // path tells which row failed.
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(Recognise(path), expected) << path;
}

// Control characters are characters of the name like any other: a line feed in a name
// must not cut the process name (or the package named after it) short.
TEST(ArtifactRecognisers, ANameIsTakenWholeWithItsControlCharacters)
{
    // Line feed, carriage return, U+0085 and U+2028 are characters that regular expression engines
    // commonly treat as line ends, which a plain dot does not match. Each family has a row,
    // because each has its own pattern. The expected text holds the same characters, so a name cut
    // at one of them cannot compare equal.
    const std::pair<std::string, std::string> cases[] = {
        {kCrash + "wor\nker.4711.dmp", "QorMinidump ProcessMiniDump 'wor\nker' 4711 primary" + kCid},
        {kCrash + "wor\r\x1bker.4711.manifest", "QorMinidump Manifest 'wor\r\x1bker' 4711" + kCid},
        {"/dumps/eng\u2028ine-error_812_07-2023-101502.dmp",
         "OstraMinidump ProcessMiniDump 'eng\u2028ine' 812 primary start=07-2023-101502"},
        {"/dumps/20230701_101502-123_wor\nker.4711.dmp",
         "OxbelMinidump ProcessMiniDump 'wor\nker' 4711 primary start=20230701_101502-123"},
        {"/var/dumps/wor\nker/database/pending/" + kGuid + ".dmp",
         "CrashpadMinidump ProcessMiniDump 'wor\nker' - primary guid=" + kGuid},
        {kJava + "hs_err_wor\nker_pid_4711.0123456789abcdef0123456789abcdef.log",
         "Java JavaFatalErrorLog 'wor\nker' 4711 primary" + kCid},
        {kJava + "wor\nker.4711.0123456789abcdef0123456789abcdef.manifest", "Java Manifest 'wor\nker' 4711" + kCid},
        {"/dumps/gdb/stacks_wor\nker.4711.11.1690000000.txt",
         "GdbStacks GdbStacks 'wor\nker' 4711 primary ts=1690000000 sig=11"},
        {"/dumps/gdb/wor\u0085ker.4711.11.1690000000.manifest",
         "GdbStacks Manifest 'wor\u0085ker' 4711 ts=1690000000 sig=11"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(Recognise(path), expected) << path;
}

// Markers above the file name, in folders or inside the process name, do not make a full dump.
TEST(ArtifactRecognisers, FullDumpMarkersOutsideTheEndOfTheName)
{
    // Here substr(1) drops the leading slash of kCrash, giving "/srv/app-fullstack/dumps/..."
    // without a double slash. The last row is the counter-check: with ".full" directly before
    // ".dmp" the file is a full dump, whatever its folder is called.
    const std::pair<std::string, std::string> cases[] = {
        {"/srv/app-fullstack/" + kCrash.substr(1) + "worker.4711.dmp", "QorMinidump ProcessMiniDump 'worker' 4711 primary" + kCid},
        {"/opt/lab.fullerene/" + kCrash.substr(1) + "sync-fullscan.4711.dmp",
         "QorMinidump ProcessMiniDump 'sync-fullscan' 4711 primary" + kCid},
        {"/srv/app-fullstack/20230701_101502-123_worker.4711.full.dmp",
         "OxbelMinidump ProcessFullDump 'worker' 4711 start=20230701_101502-123"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(Recognise(path), expected) << path;
}

// A name is recognised by its bytes as they are: bytes that are no UTF-8 (a process name in
// Latin-1) and a byte-order mark in front are part of the process name.
TEST(ArtifactRecognisers, NamesOfAnyBytes)
{
    // A hexadecimal escape in a C++ literal takes in every hexadecimal digit that follows it.
    // These work because the next character is never one: "\xe9" is followed by "r". A new row
    // with a letter from a to f after the escape needs the literal split in two.
    const std::pair<std::string, std::string> cases[] = {
        {kCrash + "w\xe9rker.4711.dmp", "QorMinidump ProcessMiniDump 'w\xe9rker' 4711 primary" + kCid},
        {kCrash + "\xef\xbb\xbfworker.4711.log", "QorMinidump ErrorLog '\xef\xbb\xbfworker' 4711" + kCid},
        {"/dumps/\xff-error_812_07-2023-101502.dmp", "OstraMinidump ProcessMiniDump '\xff' 812 primary start=07-2023-101502"},
        {"/var/dumps/w\xe9rker/database/pending/" + kGuid + ".dmp",
         "CrashpadMinidump ProcessMiniDump 'w\xe9rker' - primary guid=" + kGuid},
        {kJava + "hs_err_w\xe9rker_pid_4711.0123456789abcdef0123456789abcdef.log",
         "Java JavaFatalErrorLog 'w\xe9rker' 4711 primary" + kCid},
        {"/dumps/gdb/stacks_w\xe9rker.4711.11.1690000000.txt",
         "GdbStacks GdbStacks 'w\xe9rker' 4711 primary ts=1690000000 sig=11"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(Recognise(path), expected) << path;
}

// Path, size, time and upload permission do not depend on the name, so one set of checks serves
// each family and the unrecognised file alike.
TEST(ArtifactRecognisers, EveryRecogniserCopiesPathSizeAndTimeUnchanged)
{
    const DateTime when = DateTime::FromUnixTime(1700000000, false);
    // One short path in the shape of each of the six families, then one that none of them takes.
    // The loop does not check which recogniser answered, so a path changed here must still fit its
    // family for that family to remain covered.
    for (const std::string& path : std::vector<std::string>{kCrash + "w.1.dmp", "/d/e-error_1_01-2023-000000.dmp", "/d/1_2-3_w.1.dmp",
                                   "/d/w/database/pending/" + kGuid + ".dmp", kJava + "jstack_w_pid_1." + std::string(32, 'a') + ".txt",
                                   "/d/s_w.1.2.3.txt", "/d/unknown.bin"}) {
        // The size is above 4294967295, the largest 32-bit value: if a constructor or field
        // narrowed it to 32 bits, 705032704 would come back and the comparison would fail.
        const auto artifact = CrashArtifactFile::Make(TPath(path), 5000000000ULL, when);
        // ASSERT leaves the test on a null result, because the lines below dereference it.
        ASSERT_TRUE(artifact) << path;
        EXPECT_EQ(artifact->GetFullFilename(), TPath(path));
        EXPECT_EQ(artifact->GetSize(), 5000000000ULL);
        EXPECT_EQ(artifact->GetLastWriteTime(), when);
        EXPECT_EQ(artifact->GetUploadPermission(), UploadPermission::Allowed);
    }
}

// Calls the recognisers directly. Their own Make answers an unknown name with an empty pointer,
// which is how a refusal differs from the factory's answer, an object of kind Unknown.
TEST(ArtifactRecognisers, EachRecogniserRefusesWhatItDoesNotKnow)
{
    const TPath other("/dumps/plain/notes.log");
    EXPECT_FALSE(CrashpadMinidumpArtifactFile::Make(other, 1, kWritten));
    EXPECT_FALSE(MinidumpArtifactFile::Make(other, 1, kWritten));
    // This name has the process, pid and suffix of a product dump, so only the folder can be the
    // reason for refusing it: nothing in "/dumps/plain/" names a correlation id.
    EXPECT_FALSE(QorMinidumpArtifactFile::Make(TPath("/dumps/plain/w.1.dmp"), 1, kWritten));
    EXPECT_FALSE(OstraMinidumpArtifactFile::Make(other, 1, kWritten));
    EXPECT_FALSE(OxbelMinidumpArtifactFile::Make(other, 1, kWritten));
    EXPECT_FALSE(JavaArtifactFile::Make(other, 1, kWritten));
    EXPECT_FALSE(GdbStacksArtifactFile::Make(other, 1, kWritten));
}

// Asking for a fact the name lacks is an error and not a default value, so callers have to use the
// Has methods first, as Describe does.
TEST(ArtifactRecognisers, FactsANameDoesNotCarryThrow)
{
    const auto qor = CrashArtifactFile::Make(TPath(kCrash + "w.1.dmp"), 1, kWritten);
    // Written out instead of using EXPECT_THROW because the message is compared too: it names the
    // recogniser and the fact that was asked for.
    try {
        qor->GetCrashTimestamp();
        // Reached only when the getter returned. FAIL records the failure and returns from the
        // test without throwing, so the handler below does not swallow it.
        FAIL() << "no exception";
    } catch (const QorvaneException& e) {
        EXPECT_EQ(e.GetMessage().toStdString(), "QorMinidump artifacts do not have crash timestamp.");
    }
    // Thirty-two times 'a' is a valid correlation id, since 'a' is a hexadecimal digit. The file
    // is therefore a full Java artifact, and what throws is just the facts this family does not
    // have.
    const auto java = CrashArtifactFile::Make(TPath(kJava + "hs_err_w_pid_1." + std::string(32, 'a') + ".log"), 1, kWritten);
    EXPECT_THROW(java->GetGuidInFilename(), QorvaneException);
    EXPECT_THROW(java->GetCrashTimestamp(), QorvaneException);
    // Read as process 'w', pid 1, signal 2 and crash time 3. The family carries a timestamp, but
    // neither a correlation id nor a start time.
    const auto gdb = CrashArtifactFile::Make(TPath("/d/s_w.1.2.3.txt"), 1, kWritten);
    EXPECT_THROW(gdb->GetCrashCorrelationId(), QorvaneException);
    EXPECT_THROW(gdb->GetProcessStartDateTime(), QorvaneException);
}

TEST(TUUIDUtils, ThirtyTwoWordCharactersInARow)
{
    // The id may stand alone or inside a longer text, where "/" and "." end the run of word
    // characters. Capitals give the same UUID, printed in lower case.
    EXPECT_EQ(TUUIDUtils::TuuidFromString(u"0123456789abcdef0123456789abcdef").ToString().toStdString(), kGuid);
    EXPECT_EQ(TUUIDUtils::TuuidFromString(u"x/0123456789ABCDEF0123456789ABCDEF.crash").ToString().toStdString(), kGuid);
    // 31 characters are one too few, and in the next line the hyphen splits the text into two runs
    // of 16. A text without an id gives the null UUID instead of an exception.
    EXPECT_TRUE(TUUIDUtils::TuuidFromString(u"0123456789abcdef0123456789abcde").IsNull());
    EXPECT_TRUE(TUUIDUtils::TuuidFromString(u"0123456789abcdef-0123456789abcdef").IsNull());
    // Word characters that are not hexadecimal give no UUID.
    EXPECT_TRUE(TUUIDUtils::TuuidFromString(u"0123456789abcdef0123456789abcdeg").IsNull());
    EXPECT_TRUE(TUUIDUtils::TuuidFromString(u"").IsNull());
}

// The generator's scenarios say, for every file a listing meets, what a correct
// reporter recognises; files the listing or the exclusion pattern drops are skipped.
class FixtureRecognition : public ::testing::TestWithParam<const char*> {};

// Runs once for each scenario name given at the end of the file. The generator builds the files
// and returns its own expectations, so the recognisers are judged by a second source besides the
// tables above.
TEST_P(FixtureRecognition, AgreesWithTheGenerator)
{
    qortest::TempDir dir;
    const auto world = qortest::MakeCrashFixture(GetParam(), dir.path() / "world");
    int checked = 0;
    for (const auto& expected : world.at("artifacts")) {
        // A null kind means the generator states no expectation for the file. The fields are read
        // with at, which throws when a key is missing, so each entry must have "listed", and one
        // that is compared must also have "kind", "path", "size", "primary" and "recogniser".
        if (expected.at("listed") == false || expected.at("excluded") == true || expected.at("kind").is_null()) {
            continue;
        }
        const std::string path = expected.at("path");
        const auto artifact =
            CrashArtifactFile::Make(TPath(path), expected.at("size").get<std::uint64_t>(), kWritten);
        // Adds the path and the complete description to every failure in this round of the loop,
        // as the checks below compare single facts without naming the file.
        SCOPED_TRACE(path + " -> " + Describe(*artifact));
        EXPECT_EQ(CrashArtifactFile::ConvertArtifactTypeToString(artifact->GetType()).toStdString(),
                  expected.at("kind").get<std::string>());
        EXPECT_EQ(RecogniserOf(*artifact), qortest::TextOr(expected, "recogniser", "-"));
        EXPECT_EQ(artifact->IsPrimaryDumpFile(), expected.at("primary").get<bool>());
        // For a file without a recogniser, the process name and pid are not compared.
        if (!expected.at("recogniser").is_null()) {
            EXPECT_EQ(artifact->GetCrashProcessName().toStdString(), expected.at("process_name").get<std::string>());
            // A null pid in the expectations stands for a name that carries none, as with the
            // crash handler's database, and must agree with HasPid.
            EXPECT_EQ(artifact->HasPid(), !expected.at("pid").is_null());
            if (artifact->HasPid()) {
                EXPECT_EQ(artifact->GetCrashProcessId(), expected.at("pid").get<int>());
            }
        }
        // The remaining facts are optional keys, checked when the generator lists them. If the
        // artifact lacks such a fact, its getter throws and the test fails there. Ids are compared
        // in the TUUIDFormatCompact form, which is how the generator writes them, not in the form
        // Describe prints.
        if (expected.contains("correlation_id")) {
            EXPECT_EQ(artifact->GetCrashCorrelationId().ToString(TUUIDFormatCompact).toStdString(),
                      expected.at("correlation_id").get<std::string>());
        }
        if (expected.contains("guid")) {
            EXPECT_EQ(artifact->GetGuidInFilename().ToString(TUUIDFormatCompact).toStdString(),
                      expected.at("guid").get<std::string>());
        }
        if (expected.contains("start_date_time")) {
            EXPECT_EQ(artifact->GetProcessStartDateTime().toStdString(), expected.at("start_date_time").get<std::string>());
        }
        if (expected.contains("crash_timestamp")) {
            EXPECT_EQ(artifact->GetCrashTimestamp(), expected.at("crash_timestamp").get<std::int64_t>());
        }
        if (expected.contains("signal")) {
            // The cast is to a reference, so an artifact of another class throws std::bad_cast and
            // fails the test instead of passing unchecked.
            EXPECT_EQ(dynamic_cast<GdbStacksArtifactFile&>(*artifact).GetSignal(), expected.at("signal").get<int>());
        }
        // Skipped entries do not get here, so the count covers only files that were really
        // compared.
        ++checked;
    }
    // Without this, a scenario with an empty list, or one whose entries were all skipped, would
    // pass without testing anything. At least 11 files must have been compared in each scenario.
    EXPECT_GT(checked, 10);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FixtureRecognition, ::testing::Values("recognisers", "near-misses"),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in the name
                             // of a parameterised test, so "near-misses" becomes "nearmisses".
                             // Scenario names must stay distinct once their hyphens are gone.
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });
