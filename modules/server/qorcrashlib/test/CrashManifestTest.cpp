/*
 * Drives CrashManifest through JSON and through files laid out in a crash folder. Writing tests
 * parse JSON into a manifest, bind it to a path, complete it with UpdateManifest or extend it with
 * AddRelatedCrashPackages, and read the file back to compare keys, values or exact text. Reading
 * tests build a manifest straight from JSON and look at what its getters return and which listed
 * artifacts survive. Messages are printed to standard output, so the calls that cause them run
 * inside StdoutOf.
 */
#include "CrashManifest.h"

#include "CrashWorld.h"
#include "RelatedCrashPackages.h"
#include "qorcoreplatform/TSettings.h"
#include "testsupport/CapturedOutput.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace QorErrorReporting;
using qortest::kCid1;

namespace {

// Compared with the whole captured output by equality, so the trailing newline counts and a second
// warning would fail the test as well.
const char* const kLimitWarning = "Number of crash artifact files exceeds the max count 20. Limiting the crash "
                                  "artifact files captured in the manifest\n";

// Manifests from Make share one file within a test, so Written() shows whichever of them saved
// last.
class Manifest : public qortest::CrashWorld {
protected:
    // A manifest of `json` bound to the crash folder's worker.4242.manifest.
    std::shared_ptr<CrashManifest> Make(const std::string& json = "{}")
    {
        // The constructor takes only the JSON, so the path has to be given before a call that
        // saves; Written() reads this same path.
        auto manifest = std::make_shared<CrashManifest>(Json::Parse(json));
        manifest->SetFilePath(TPath(Folder() + "/worker.4242.manifest"));
        return manifest;
    }
    std::string Folder() const { return CrashFolder(kCid1); }
    std::string Dump() { return Put(Folder() + "/worker.4242.dmp", "MDMP"); }
    std::string Written() const { return qortest::ReadFile(Folder() + "/worker.4242.manifest"); }
    // Returns the keys in iteration order, which lets a test check where a key stands and not just
    // that it exists.
    static std::vector<std::string> Keys(const Json::Value& json)
    {
        std::vector<std::string> keys;
        for (const auto& [key, value] : Json::GetObject(json))
            keys.push_back(key);
        return keys;
    }
    // Reduces each listed entry to its bare file name, so files of one name from different folders
    // show up as repeats.
    static std::vector<std::string> Listed(const Json::Value& json)
    {
        std::vector<std::string> names;
        for (const Json::Value& entry : json.at("crash-artifact-files"))
            names.push_back(TPath(entry.at("filename").get<std::string>()).Filename().ToUtf8());
        return names;
    }
};

} // namespace

TEST_F(Manifest, CompletingKeepsTheProductsValuesAndAppendsTheMissingKeysInOrder)
{
    // Has to be set before the update, which records it as qorvane-locale.
    TSettings().SetStringValue(37, u"LanguageCode", u"de");
    const auto artifacts = Set({Dump(), Put(Folder() + "/worker.4242.log", "log")});
    // The product's pairs stay first and keep their values; a null counts as missing.
    auto manifest = Make(R"({"host":"crashed-host","zeta":[1,2],"executable":null,"edition":"Server"})");
    EXPECT_FALSE(manifest->IsManifestUpdated());
    // Process name, pid and timestamp are not arguments, so the expected worker, 4242 and kT0 must
    // be worked out from the names and files handed over.
    manifest->UpdateManifest(u"worker.4242." + TString::fromStdString(kCid1), artifacts, false,
                             TString::fromStdString(kCid1));

    const Json::Value written = Json::Parse(Written());
    // The three non-null product keys keep their order. The null executable gives up its place and
    // returns among the appended keys, right after package-name.
    EXPECT_EQ(Keys(written),
              (std::vector<std::string>{"host", "zeta", "edition", "package-name", "executable", "package-type", "pid",
                                        "timestamp", "upload-full-dumps", "crash-correlation-id", "crash-artifact-files",
                                        "manifest-version", "crashreporter-product-build", "qorvane-locale", "domain",
                                        "os", "os-version", "os-locale", "processor", "processor-architecture"}));
    EXPECT_EQ(written["host"], "crashed-host");
    EXPECT_EQ(written["executable"], "worker");
    EXPECT_EQ(written["package-type"], "minidump");
    EXPECT_EQ(written["pid"], 4242);
    EXPECT_EQ(written["timestamp"], qortest::kT0);
    EXPECT_EQ(written["upload-full-dumps"], false);
    EXPECT_EQ(written["crash-correlation-id"], kCid1);
    EXPECT_EQ(written["manifest-version"], "1.2");
    EXPECT_EQ(written["qorvane-locale"], "de");
    EXPECT_EQ(written["os-version"], "12.5.0");
    EXPECT_EQ(Listed(written), (std::vector<std::string>{"worker.4242.dmp", "worker.4242.log"}));
    EXPECT_TRUE(manifest->IsManifestUpdated());
    EXPECT_EQ(manifest->GetCrashArtifactFiles().size(), 2u);
    EXPECT_EQ(manifest->ToRedactedString().toStdString(), Written());
}

TEST_F(Manifest, IsCompletedOnceAndOnlyWithAPrimaryDump)
{
    const std::string log = Put(Folder() + "/worker.4242.log", "log");
    auto manifest = Make(R"({"host":"h"})");
    // Saved first so there is text on disk to compare: the failed update below must leave it
    // untouched.
    manifest->Save();
    EXPECT_EQ(qortest::ThrownQorvane([&] { manifest->UpdateManifest(u"p", Set({log}), false, u"c"); }).first,
              "Could not find a primary crash dump file in this package!");
    EXPECT_EQ(Written(), R"({"host":"h"})");

    auto fresh = Make();
    fresh->UpdateManifest(u"p", Set({Dump()}), false, u"c");
    const std::string once = Written();
    // Every argument differs from the first call, so a second update that got through would show
    // in the file. The message names the package of the refused call, 'q'.
    const auto [message, site] = qortest::ThrownQorvane([&] { fresh->UpdateManifest(u"q", Set({Dump()}), true, u"d"); });
    EXPECT_EQ(message, "Following manifest has already been updated: 'q'");
    EXPECT_EQ(site, 0x8F2348AAu);
    EXPECT_EQ(Written(), once);
}

TEST_F(Manifest, TheArtifactLimitNeverLeavesADumpOut)
{
    // 23 logs sort before the dumps; the manifest keeps both dumps and 18 logs.
    std::vector<std::string> paths = {Dump(), Put(Folder() + "/worker.4242.full.dmp", "MDMP")};
    // Makes folders a10 to a32, one per log, because the file name is the same each time. With the
    // two dumps that is 25 files, five over the limit.
    for (int i = 0; i < 23; ++i)
        paths.push_back(Put(Folder() + "/a" + std::to_string(10 + i) + "/worker.4242.log", "log"));
    auto manifest = Make();
    EXPECT_EQ(qortest::StdoutOf([&] { manifest->UpdateManifest(u"p", Set(paths), false, u"c"); }), kLimitWarning);
    const auto listed = Listed(Json::Parse(Written()));
    EXPECT_EQ(listed.size(), 20u);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "worker.4242.dmp"), 1);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "worker.4242.full.dmp"), 1);
    EXPECT_EQ(manifest->GetCrashArtifactFiles().size(), 25u) << "the package itself keeps every file";

    // Read again, the manifest holds what it lists.
    EXPECT_EQ(JsonFileSerializedObject::Load<CrashManifest>(manifest->GetFilePath())->GetCrashArtifactFiles().size(), 20u);

    // Twenty files and a product manifest are within the limit.
    paths.resize(20);
    // After the resize two dumps and 18 logs remain. This manifest makes 21 paths, yet no warning
    // is due and 20 artifacts are counted, because the manifest is not one of them.
    paths.push_back(Put(Folder() + "/worker.4242.manifest.src/worker.4242.manifest", "{}"));
    // Bound to a file of its own, unlike what Make does, so the manifest already written above is
    // left alone.
    auto within = std::make_shared<CrashManifest>(Json::Value::object());
    within->SetFilePath(TPath(Folder() + "/other.manifest"));
    EXPECT_EQ(qortest::StdoutOf([&] { within->UpdateManifest(u"p", Set(paths), false, u"c"); }), "");
    EXPECT_EQ(within->GetCrashArtifactFiles().size(), 20u);
}

TEST_F(Manifest, ReadsListedArtifactsUnderAnyCapitalisationAndKeepsEveryPair)
{
    const std::string dump = Dump();
    const std::string log = Put(Folder() + "/worker.4242.log", "log");
    const std::string entry = Json::Write(Json::Value(Artifact(dump)->ToJsonObject()));
    const std::string other = Json::Write(Json::Value(Artifact(log)->ToJsonObject()));
    // Composed without spaces, as Json::Write prints it, so it can be compared byte for byte
    // below. Both spellings of the key contribute one artifact, giving two, and neither pair is
    // merged, renamed or moved.
    const std::string text = R"({"Crash-Artifact-Files":[)" + entry + R"(],"x":{"y":1},"CRASH-ARTIFACT-FILES":[)" + other + "]}";
    const CrashManifest manifest(Json::Parse(text));
    EXPECT_TRUE(manifest.IsManifestUpdated());
    EXPECT_EQ(manifest.GetCrashArtifactFiles().size(), 2u);
    EXPECT_EQ(Json::Write(manifest.ToJson()), text);

    // What the product wrote under the key costs only itself: a list of the wrong type, an
    // entry that is no object or names no artifact of its kind.
    for (const std::string& odd : {std::string("{}"), R"([5,"x",{"filename":")" + dump + R"(","type":"JavaHeapDump"}])"}) {
        std::optional<CrashManifest> read;
        // The list is read in the constructor, so construction itself has to happen inside the
        // capture; the optional carries the result out.
        const std::string log =
            qortest::StdoutOf([&] { read.emplace(Json::Parse(R"({"crash-artifact-files":)" + odd + "}")); });
        EXPECT_FALSE(read->IsManifestUpdated()) << odd;
        EXPECT_NE(log.find("crash-artifact-files"), std::string::npos) << log;
    }
    // A top level that is no object is an error, unlike a bad value under the key.
    EXPECT_THROW(CrashManifest(Json::Parse("[]")), Json::TypeError);
}

TEST_F(Manifest, ListedFilesOutsideTheDumpAndLogDirectoriesAreIgnored)
{
    const std::string inside = Dump();
    const std::string logInside = Put(Logs() + "/app.txt", "log");
    const std::string secret = Put(Outside() + "/" + kCid1 + ".crash/secret.4242.dmp", "SECRET");
    // Starts with the crash folder's own path but leaves it through "..", so comparing the
    // beginning of the text would not be enough to refuse it.
    const std::string climbing = Folder() + "/../../outside/" + kCid1 + ".crash/secret.4242.dmp";
    // Here the path has no ".." at all; only following the link shows that the file lies outside.
    std::filesystem::create_symlink(secret, Folder() + "/link.4242.dmp");
    std::string list;
    for (const std::string& path : {inside, logInside, secret, climbing, Folder() + "/link.4242.dmp"}) {
        Json::Object entry = Artifact(path)->ToJsonObject();
        // Puts back the spelling under test, whatever form the artifact gave the path.
        entry["filename"] = path;
        list += (list.empty() ? "" : ",") + Json::Write(Json::Value(entry));
    }
    std::optional<CrashManifest> manifest;
    const std::string log =
        qortest::StdoutOf([&] { manifest.emplace(Json::Parse(R"({"crash-artifact-files":[)" + list + "]}")); });
    std::vector<std::string> kept;
    for (const auto& artifact : manifest->GetCrashArtifactFiles())
        kept.push_back(artifact->GetFullFilename().ToUtf8());
    EXPECT_EQ(kept, (std::vector<std::string>{inside, logInside}));
    EXPECT_NE(log.find("Ignoring crash artifact file '" + secret + "'"), std::string::npos) << log;
    EXPECT_NE(log.find(climbing), std::string::npos);
}

TEST_F(Manifest, ValuesReadByExactKeyWithDefaultsForAbsentOrNull)
{
    // Unlike the artifact list, single values need the exact key, so "Executable" is passed over.
    // The timestamp is 2^64 - 1, which read as a signed 64-bit number gives -1 and no error. The
    // number under os serves the wrong-type check.
    const CrashManifest manifest(Json::Parse(
        R"({"Executable":"upper","executable":"worker","pid":-5,"timestamp":18446744073709551615,"upload-full-dumps":true,"host":null,"os":7})"));
    EXPECT_EQ(manifest.GetValueAsString(CrashManifest::Param::Executable).toStdString(), "worker");
    EXPECT_EQ(manifest.GetValueAsLong(CrashManifest::Param::Pid), -5);
    EXPECT_EQ(manifest.GetValueAsLong(CrashManifest::Param::Timestamp), -1);
    EXPECT_TRUE(manifest.GetValueAsBool(CrashManifest::Param::UploadFullDumps));
    EXPECT_EQ(manifest.GetValueAsString(CrashManifest::Param::Host).toStdString(), "");
    EXPECT_EQ(manifest.GetValueAsString(CrashManifest::Param::Domain).toStdString(), "");
    EXPECT_EQ(manifest.GetValueAsLong(CrashManifest::Param::Processor), 0);
    EXPECT_FALSE(manifest.GetValueAsBool(CrashManifest::Param::Edition));
    EXPECT_THROW(manifest.GetValueAsString(CrashManifest::Param::Os), Json::TypeError);
    EXPECT_THROW(manifest.GetValueAsBool(CrashManifest::Param::Executable), Json::TypeError);
    EXPECT_THROW(manifest.GetValueAsLong(CrashManifest::Param::Executable), Json::TypeError);
}

TEST_F(Manifest, ComparesVersionsNumberByNumber)
{
    // Parts are compared as numbers, so "01.00" equals "1.0". A version that runs out of parts
    // first is the lower one: "1" is below "1.0", and "1.0.1" above it. Leading blanks and
    // trailing letters in a part are skipped, so " 2x.0" counts as 2.0.
    const struct {
        const char* version;
        int expected;
    } cases[] = {{"1.2", 1}, {"1.0", 0}, {"1", -1}, {"1.0.1", 1}, {"0.9", -1}, {"01.00", 0}, {" 2x.0", 1}};
    for (const auto& c : cases) {
        const CrashManifest manifest(Json::Value({{"manifest-version", c.version}}));
        EXPECT_EQ(manifest.CompareManifestVersion(u"1.0"), c.expected) << c.version;
    }
    // An absent version is reported like one that is no number, not taken as some default; callers
    // have to be ready for the exception.
    EXPECT_THROW(CrashManifest(Json::Value::object()).CompareManifestVersion(u"1.0"), std::invalid_argument);
    EXPECT_THROW(CrashManifest(Json::Value({{"manifest-version", "v1"}})).CompareManifestVersion(u"1.0"),
                 std::invalid_argument);
    // The first part is a number but exceeds a 32-bit int, hence the different exception type.
    EXPECT_THROW(CrashManifest(Json::Value({{"manifest-version", "99999999999.0"}})).CompareManifestVersion(u"1.0"),
                 std::out_of_range);
}

TEST_F(Manifest, RelatedCrashesAreAddedOnceAndNeverReplaced)
{
    auto manifest = Make();
    manifest->UpdateManifest(u"worker.4242.a", Set({Dump()}), false, u"a");
    RelatedCrashPackages first(u"worker", 4242, 1000);
    // Same process name and pid as the crash the set was made for, so it lands in the group
    // checked below.
    first.Add(u"worker.4242.b", u"minidump", u"worker", 4242, 1010, u"b");
    manifest->AddRelatedCrashPackages(first);
    const std::string once = Written();
    EXPECT_NE(once.find(R"("related-crash-packages":{"packages-with-same-process-name-and-pid":[{"package-name":"worker.4242.b")"),
              std::string::npos);
    // This second set is empty; if it replaced the first, the entry for worker.4242.b would vanish
    // from the file.
    manifest->AddRelatedCrashPackages(RelatedCrashPackages(u"worker", 4242, 1000));
    EXPECT_EQ(Written(), once);
}
