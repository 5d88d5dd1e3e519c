/*
 * Follows a CrashPackage through its life on disk: construction picks the crash's files and
 * completes or loads a manifest beside them, Save writes a state file, Load rebuilds the package
 * from that file and the manifest, and DeleteAllFiles clears up. The fixture's New and Reload
 * stand for an earlier and a later run, and between them tests remove files, rewrite JSON, change
 * the configuration or make deletions fail. Manifests are compared with golden texts once the
 * varying parts are replaced by placeholders.
 */
#include "CrashPackage.h"

#include "CrashWorld.h"
#include "CrashPackageMetadata.h"
#include "DateTimeUtils.h"
#include "RelatedCrashPackages.h"
#include "qorcoreplatform/TSettings.h"
#include "testsupport/CapturedOutput.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace QorErrorReporting;
using Fault = qortest::FaultInjectingFilesystem::Fault;
using qortest::kCid1;
using qortest::kCid2;

namespace {

// The same id with and without dashes: the dump file carries the dashed form, the package and its
// manifest the plain one.
const std::string kGuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kGuidKey = "1b4e28ba2fa141d2883f0016d3cca427";

// A minidump whose crash-handler information stream holds the simple annotations.
std::string AnnotatedDump(const std::vector<std::pair<std::string, std::string>>& annotations)
{
    // Fixed front part: a header at 0, the one directory entry at 32 and a stream of 52 bytes at
    // 44. 44 + 52 = 96, which is where the dictionary begins.
    std::string bytes(96, '\0');
    // Writes four bytes in the machine's own order, which matches the little-endian fields of a
    // minidump on a little-endian machine.
    const auto put = [&](std::size_t at, std::uint32_t value) { std::memcpy(&bytes[at], &value, 4); };
    put(0, 0x504D444D);
    put(8, 1);           // one stream
    put(12, 32);         // its directory entry
    put(32, 0x43500001); // the information stream
    put(36, 52);
    put(40, 44);
    put(44, 1);  // version
    put(84, 96); // dictionary
    // A count, then eight bytes per annotation for the positions of its key and value. Two
    // annotations take 4 + 16 = 20 bytes, so the strings start at 116.
    std::string dictionary(4 + 8 * annotations.size(), '\0');
    std::string strings;
    const std::size_t stringsAt = 96 + dictionary.size();
    // Appends a length, the text and a closing zero byte, and returns the position in the finished
    // file. The position is taken before appending, and the length leaves out the zero byte. With
    // two annotations "product" goes to 116 and takes 4 + 7 + 1 bytes, so the next string starts
    // at 128.
    const auto string = [&](const std::string& text) {
        const std::uint32_t rva = std::uint32_t(stringsAt + strings.size());
        const std::uint32_t length = std::uint32_t(text.size());
        strings.append(reinterpret_cast<const char*>(&length), 4).append(text).push_back('\0');
        return rva;
    };
    const std::uint32_t count = std::uint32_t(annotations.size());
    std::memcpy(&dictionary[0], &count, 4);
    for (std::size_t i = 0; i < annotations.size(); ++i) {
        const std::uint32_t key = string(annotations[i].first);
        const std::uint32_t value = string(annotations[i].second);
        // For the second annotation, i = 1, the key's position is stored at 12 and the value's at
        // 16.
        std::memcpy(&dictionary[4 + 8 * i], &key, 4);
        std::memcpy(&dictionary[8 + 8 * i], &value, 4);
    }
    return bytes + dictionary + strings;
}

// Builds packages from files under the world's dump and log directories and keeps their state
// files in Data(), so a test can check the crash's folder and the package's own files separately.
class CrashPackageTest : public qortest::CrashWorld {
protected:
    std::string Folder(const std::string& cid = kCid1) const { return CrashFolder(cid); }
    std::string QorDump(const std::string& cid = kCid1) { return Put(Folder(cid) + "/worker.4242.dmp", "MDMP"); }
    // Writes to the same path on every call, so a later call in one test replaces the earlier
    // dump. The annotation value is passed as raw text and need not be valid JSON.
    std::string PadDump(const std::string& annotationValue)
    {
        return Put(Dumps() + "/svc/database/pending/" + kGuid + ".dmp",
                   AnnotatedDump({{"product", "qorvane"}, {"crash-manifest-data", annotationValue}}));
    }

    // A new package saved to its Pending state file, as the package manager makes it.
    std::shared_ptr<CrashPackage> New(const std::string& name, const std::vector<std::string>& files,
                                      bool uploadFullDumps = false)
    {
        // The path must be set before Save, and both must have happened before Reload, which
        // starts from the state file alone.
        auto package = std::make_shared<CrashPackage>(TString::fromStdString(name), Set(files), uploadFullDumps);
        package->SetFilePath(TPath(Data() + "/" + name + ".crash-package.pending"));
        package->Save();
        return package;
    }
    // Gives a second object that knows just what was stored on disk, as a later run would; changes
    // made in memory and not saved do not reach it.
    std::shared_ptr<CrashPackage> Reload(const CrashPackage& package) const
    {
        return JsonFileSerializedObject::Load<CrashPackage>(package.GetFilePath());
    }

    static std::vector<std::string> Names(const std::vector<TPath>& paths)
    {
        std::vector<std::string> names;
        for (const TPath& path : paths)
            names.push_back(path.Filename().ToUtf8());
        return names;
    }
    // The manifest's text with the world's folder written as {ROOT}, and each of
    // `replaced` as its name.
    std::string Normalized(const std::string& text, std::map<std::string, std::string> replaced = {}) const
    {
        // The map is taken by value so the root can join the caller's replacements.
        replaced[root.str()] = "{ROOT}";
        std::string result = text;
        // Searches from the start again after each replacement, so a placeholder must not contain
        // the text it stands for, or the loop would not end.
        for (const auto& [from, to] : replaced)
            for (std::size_t at; (at = result.find(from)) != std::string::npos;)
                result.replace(at, from.size(), to);
        return result;
    }
    std::string ManifestText(const CrashPackage& package) const
    {
        return Normalized(qortest::ReadFile(package.GetCrashManifest()->GetFilePath().ToUtf8()));
    }
};

} // namespace

TEST_F(CrashPackageTest, GoldenManifestOfAMinidumpCrash)
{
    // The golden text holds a locale, so it is fixed before the package completes its manifest.
    TSettings().SetStringValue(37, u"LanguageCode", u"fr");
    const std::string name = "worker.4242." + kCid1;
    // New leaves uploadFullDumps false here, which is what keeps the full dump out of GetFiles
    // further down. Its later write time lets the golden text tell the two dumps apart.
    auto package = New(name, {QorDump(), Put(Folder() + "/worker.4242.full.dmp", "MDMP", qortest::kT0 + 5),
                              Put(Folder() + "/worker.4242.log", "no events here\n")});
    EXPECT_EQ(package->GetCrashManifest()->GetFilePath().ToUtf8(), Folder() + "/" + name + ".manifest");
    EXPECT_EQ(ManifestText(*package), qortest::Golden("manifest-minidump.json"));
    // The full dump stays in the manifest but out of the upload.
    EXPECT_EQ(Names(package->GetFiles()),
              (std::vector<std::string>{"worker.4242.dmp", "worker.4242.log", name + ".manifest"}));
    EXPECT_EQ(package->GetUploadStatus(), UploadStatus::Pending);
    EXPECT_EQ(package->GetDataFilePath(PackageDataFile::ManifestFile).ToUtf8(), Folder() + "/" + name + ".manifest");
}

// Two crashes of one process name and pid in one folder (a pid used again): each keeps a
// manifest of its own, named after its package, and deleting one leaves the other whole.
TEST_F(CrashPackageTest, TwoCrashesOfOneProcessAndPidKeepManifestsOfTheirOwn)
{
    // Both dumps lie in one folder and share worker and 4711, so a manifest named after process
    // and pid alone would be overwritten by the second package.
    const std::string folder = Dumps() + "/shared";
    const std::string first = Put(folder + "/20240101_101500-1_worker.4711.dmp", "MDMP");
    const std::string second = Put(folder + "/20240102_101500-2_worker.4711.dmp", "MDMP");
    auto a = New("worker.4711.20240101_101500-1", {first});
    auto b = New("worker.4711.20240102_101500-2", {second});
    EXPECT_EQ(a->GetCrashManifest()->GetFilePath().ToUtf8(), folder + "/worker.4711.20240101_101500-1.manifest");
    EXPECT_EQ(b->GetCrashManifest()->GetFilePath().ToUtf8(), folder + "/worker.4711.20240102_101500-2.manifest");
    // Asked of a reloaded package, so the answer comes from the saved state and manifest rather
    // than from what New still holds in memory.
    EXPECT_EQ(Names(Reload(*a)->GetFiles()),
              (std::vector<std::string>{"20240101_101500-1_worker.4711.dmp", "worker.4711.20240101_101500-1.manifest"}));

    // Deleting prints a line per file, which is captured here just to keep the test output short.
    qortest::StdoutOf([&] { Reload(*a)->DeleteAllFiles(); });
    EXPECT_EQ(qortest::FileNames(folder),
              (std::vector<std::string>{"20240102_101500-2_worker.4711.dmp", "worker.4711.20240102_101500-2.manifest"}));
    EXPECT_EQ(Names(Reload(*b)->GetFiles()),
              (std::vector<std::string>{"20240102_101500-2_worker.4711.dmp", "worker.4711.20240102_101500-2.manifest"}));

    // A package made before, with its manifest under the shared name, still reads it.
    std::filesystem::rename(folder + "/worker.4711.20240102_101500-2.manifest", folder + "/worker.4711.manifest");
    // Turns the state into the earlier form: it points at the shared manifest name and loses its
    // list of accepted files. It has to be written back before the reload, which reads nothing
    // else to find the manifest.
    Json::Value state = Json::Parse(qortest::ReadFile(b->GetFilePath().ToUtf8()));
    state["package-data-files"]["manifest-file"] = folder + "/worker.4711.manifest";
    state.erase("accepted-files");
    qortest::WriteFile(b->GetFilePath().ToUtf8(), Json::Write(state));
    EXPECT_EQ(Names(Reload(*b)->GetFiles()),
              (std::vector<std::string>{"20240102_101500-2_worker.4711.dmp", "worker.4711.manifest"}));
}

TEST_F(CrashPackageTest, GoldenManifestOfAJavaCrashKeepsTheProductsManifest)
{
    const std::string java = Dumps() + "/java/";
    // Holds a single product key and no artifact list, so the package completes it in place: the
    // path stays the product's, and the golden text includes what was added.
    const std::string manifest = Put(java + "worker.4711." + kCid2 + ".manifest", R"({"product-build":"2024.2.0.1234"})");
    auto package = New("worker.4711." + kCid2,
                       {Put(java + "hs_err_worker_pid_4711." + kCid2 + ".log", "# A fatal error\n", qortest::kT0 + 90),
                        Put(java + "jstack_worker_pid_4711." + kCid2 + ".txt", "\"main\"\n"),
                        Put(java + "java_heap_worker_pid_4711." + kCid2 + ".hprof", "JAVA PROFILE"), manifest});
    EXPECT_EQ(package->GetCrashManifest()->GetFilePath().ToUtf8(), manifest);
    EXPECT_EQ(ManifestText(*package), qortest::Golden("manifest-java-error.json"));
}

TEST_F(CrashPackageTest, GoldenManifestOfADebuggerStackCrash)
{
    const std::string stacks = Put(Dumps() + "/gdb/stacks_worker.4711.11.1690000000.txt", "Thread 1\n");
    // The package name leaves out the 11 that stands between pid and last number in the file name,
    // and the new manifest is named after the package, not after the stacks file.
    auto package = New("worker.4711.1690000000", {stacks});
    EXPECT_EQ(package->GetCrashManifest()->GetFilePath().ToUtf8(), Dumps() + "/gdb/worker.4711.1690000000.manifest");
    EXPECT_EQ(ManifestText(*package), qortest::Golden("manifest-gdb-stacks.json"));
}

TEST_F(CrashPackageTest, GoldenManifestOfACrashHandlerDumpTakesInTheNamedLogAndItsRotations)
{
    const auto chain = LogChain("app", 3);
    // Two keys differ only in capitals. The first holds a number, so the reader has to go on to
    // the second, whose string names the log.
    const std::string dump = PadDump(R"({"Log-File-Path":5,"log-file-path":")" + chain[0] + R"(","pid":1})");
    auto package = New(kGuidKey, {dump});
    // The named log is copied next to the dump under the dump's name. That is why the upload list
    // below has this copy in place of chain[0], while the rotated logs are listed from where they
    // lie.
    const std::string copy = Dumps() + "/svc/database/pending/" + kGuid + ".log";
    EXPECT_EQ(qortest::ReadFile(copy), qortest::ReadFile(chain[0]));
    EXPECT_EQ(package->GetCrashManifest()->GetFilePath().ToUtf8(),
              Dumps() + "/svc/database/pending/" + kGuidKey + ".manifest");
    // The copy is dated when it was made. The dump and the logs hold paths inside the
    // world, so their sizes depend on where it lies: each is checked against its file.
    const std::string copied = DateTimeUtils::FormatDateTimeAsUTC(fs.LastWriteTime(TPath(copy))).toStdString();
    // The write time of the copy changes with each run, so it is replaced by a placeholder like
    // the root.
    std::map<std::string, std::string> replaced{{copied, "{COPY-TIME}"}};
    for (const auto& artifact : package->GetCrashManifest()->GetCrashArtifactFiles()) {
        const std::string file = artifact->GetFullFilename().ToUtf8();
        EXPECT_EQ(artifact->GetSize(), std::filesystem::file_size(file)) << file;
        // The key includes the field name and the comma, so a size of 12 cannot match inside 123
        // or in some other number. Files of equal size share one map entry, which does no harm.
        replaced["\"size\":" + std::to_string(artifact->GetSize()) + ","] = "\"size\":{SIZE},";
    }
    EXPECT_EQ(Normalized(qortest::ReadFile(package->GetCrashManifest()->GetFilePath().ToUtf8()), replaced),
              qortest::Golden("manifest-crashpad.json"));
    EXPECT_EQ(Names(package->GetFiles()), (std::vector<std::string>{kGuid + ".dmp", kGuid + ".log", "app-02.txt",
                                                                   "app-03.txt", kGuidKey + ".manifest"}));
}

TEST_F(CrashPackageTest, CrashHandlerLogsAreTakenOnlyFromInsideTheConfiguredDirectories)
{
    // An existing file with proper log content, so nothing but its location can be the reason for
    // leaving it out.
    const std::string secret = Put(Outside() + "/secret.txt", LogFile(Outside() + "/secret.txt", ""));
    const std::string copy = Dumps() + "/svc/database/pending/" + kGuid + ".log";
    // Two paths outside the directories, one of them hidden behind "..", then a file that does not
    // exist, a value that is no string and text that is no JSON. In each case the package is still
    // made, just without a log.
    const struct {
        std::string annotation;
        std::string message;
    } cases[] = {
        {R"({"log-file-path":")" + secret + "\"}", "lies outside the configured dump and log directories"},
        {R"({"log-file-path":")" + Logs() + "/../outside/secret.txt\"}", "lies outside the configured dump"},
        {R"({"log-file-path":")" + Logs() + "/gone.txt\"}", "no longer exists; skipping log inclusion."},
        {R"({"log-file-path":7})", "does not contain an application log path"},
        {"log-file-path=/tmp/x", "does not contain an application log path"},
    };
    for (const auto& c : cases) {
        const std::string dump = PadDump(c.annotation);
        std::shared_ptr<CrashPackage> package;
        // The constructor reads the annotation, so it runs inside the capture. No state file is
        // needed for these checks, so the package is not saved.
        const std::string log = qortest::StdoutOf(
            [&] { package = std::make_shared<CrashPackage>(TString::fromStdString(kGuidKey), Set({dump}), false); });
        EXPECT_NE(log.find(c.message), std::string::npos) << c.annotation << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(copy)) << c.annotation;
        // The dump and the new manifest, and no log.
        EXPECT_EQ(package->GetFiles().size(), 2u);
        // Each round uses the same package name and folder, so the manifest is cleared away before
        // the next one starts.
        std::filesystem::remove(package->GetCrashManifest()->GetFilePath().ToUtf8());
    }

    // An error log in the package already: the annotation is not read at all.
    const std::string dump = PadDump(R"({"log-file-path":")" + Logs() + "/app.txt\"}");
    // This log exists inside an allowed directory and would be copied if the annotation were read.
    // Its text differs from that of the present copy, so an overwrite would show.
    Put(Logs() + "/app.txt", "app\n");
    Put(copy, "the handler's own copy\n");
    auto package = std::make_shared<CrashPackage>(TString::fromStdString(kGuidKey), Set({dump, copy}), false);
    EXPECT_EQ(qortest::ReadFile(copy), "the handler's own copy\n");
}

TEST_F(CrashPackageTest, RotatedLogsJoinWithTheMiddleOfLongChainsKeptOutAndProductLogsNeverDeleted)
{
    // One length beyond the point where the middle is held back and one below it.
    for (int length : {8, 6}) {
        const std::string name = "chain" + std::to_string(length);
        const auto chain = LogChain(name, length);
        const std::string folder = CrashFolder(length == 8 ? kCid1 : kCid2);
        // The crash's log has the content of chain[0], which is what leads the package to the
        // rotated logs.
        const std::string log = Put(folder + "/worker.4242.log", qortest::ReadFile(chain[0]));
        auto package = New("worker.4242." + name, {Put(folder + "/worker.4242.dmp", "MDMP"), log});
        std::map<std::string, UploadPermission> joined;
        for (const auto& artifact : package->GetCrashManifest()->GetCrashArtifactFiles())
            if (artifact->GetFullFilename().ToUtf8().rfind(Logs(), 0) == 0)
                joined[artifact->GetFullFilename().Filename().ToUtf8()] = artifact->GetUploadPermission();
        std::map<std::string, UploadPermission> expected;
        // Starts at 1 because chain[0] is represented by the copy in the crash folder. Of eight
        // logs, indexes 3 and 4 are listed but not uploaded, leaving the three at either end; of
        // six, none is held back.
        for (int i = 1; i < length; ++i)
            expected[TPath(chain[i]).Filename().ToUtf8()] = length == 8 && (i == 3 || i == 4)
                                                               ? UploadPermission::NotAllowedFileTypeDisabledByAdmin
                                                               : UploadPermission::Allowed;
        EXPECT_EQ(joined, expected) << name;

        // Deleting the finished package takes the crash's files and folder, never the product's logs.
        package->DeleteAllFiles();
        // The folder is named after the crash's id and holds nothing but its files, so it goes
        // too.
        EXPECT_FALSE(std::filesystem::exists(folder)) << name;
        EXPECT_FALSE(std::filesystem::exists(package->GetFilePath().ToUtf8()));
        for (const std::string& file : chain)
            EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
}

TEST_F(CrashPackageTest, ARotatedLogThatIsGoneIsLeftOutAndTheChainStillJoins)
{
    const auto chain = LogChain("pruned", 4);
    // Removed after the chain was written, so the remaining logs can still refer to it. The
    // package must print a notice, go on and keep the two rotated logs that exist.
    std::filesystem::remove(chain[3]);
    const std::string log = Put(Folder() + "/worker.4242.log", qortest::ReadFile(chain[0]));
    std::shared_ptr<CrashPackage> package;
    const std::string text = qortest::StdoutOf([&] { package = New("worker.4242." + kCid1, {QorDump(), log}); });
    EXPECT_NE(text.find("Rotated log '" + chain[3] + "' no longer exists; it is not included."), std::string::npos)
        << text;
    EXPECT_EQ(Names(package->GetFiles()), (std::vector<std::string>{"worker.4242.dmp", "worker.4242.log", "pruned-02.txt",
                                                                   "pruned-03.txt", "worker.4242." + kCid1 + ".manifest"}));
}

TEST_F(CrashPackageTest, WithoutAPrimaryDumpNoPackageAndNoManifestIsMade)
{
    const std::string log = Put(Folder() + "/worker.4242.log", "log");
    // An empty set and a set with just a log fail alike, since neither holds a primary dump.
    for (const auto& files : {std::vector<std::string>{}, std::vector<std::string>{log}}) {
        EXPECT_EQ(qortest::ThrownQorvane([&] { CrashPackage(u"worker.4242.x", Set(files), false); }).first,
                  "Package does not contain a primary crash dump file.");
    }
    // The check comes before anything is written: the folder still holds the log and no manifest.
    EXPECT_EQ(qortest::FileNames(Folder()), std::vector<std::string>{"worker.4242.log"});
}

TEST_F(CrashPackageTest, ACompletedProductManifestIsLoadedAndNotCompletedAgain)
{
    auto first = New("worker.4242." + kCid1, {QorDump()});
    const std::string manifest = first->GetCrashManifest()->GetFilePath().ToUtf8();
    const std::string before = qortest::ReadFile(manifest);
    // The manifest handed over already lists its artifacts, so it is taken as finished. The new
    // log is therefore not added to it, and GetFiles leaves the log out as well.
    auto second = New("worker.4242.again", {QorDump(), manifest, Put(Folder() + "/worker.4242.log", "new log")});
    EXPECT_EQ(qortest::ReadFile(manifest), before);
    EXPECT_EQ(Names(second->GetFiles()), (std::vector<std::string>{"worker.4242.dmp", "worker.4242." + kCid1 + ".manifest"}));
}

TEST_F(CrashPackageTest, AReloadedPackageWithoutItsManifestAnswersDefaultsAndCanStillBeDeleted)
{
    auto package = New("worker.4242." + kCid1, {QorDump()});
    package->SetRemotePackageId(u"issue-7");
    package->Save();
    // Removed after the save, so the state file names a manifest that is no longer there.
    std::filesystem::remove(package->GetCrashManifest()->GetFilePath().ToUtf8());
    std::shared_ptr<CrashPackage> reloaded;
    // Loading reports the problem and goes on; throwing here would leave a package that could not
    // be deleted either.
    const std::string log = qortest::StdoutOf([&] { reloaded = Reload(*package); });
    EXPECT_NE(log.find("Error occurred when trying to load manifest file '" + Folder() + "/worker.4242." + kCid1 +
                       ".manifest'. Error message: '"),
              std::string::npos);
    // Values that live in the manifest fall back to defaults. The full-dump answer becomes true
    // even though New passed false, because that choice was recorded in the manifest.
    EXPECT_EQ(reloaded->GetCrashProcessName().toStdString(), "Unspecified");
    EXPECT_EQ(reloaded->GetProductBuild().toStdString(), "Unspecified");
    EXPECT_EQ(reloaded->GetCrashProcessId(), 0);
    EXPECT_EQ(reloaded->GetCrashTimestamp(), 0);
    EXPECT_TRUE(reloaded->GetUploadFullDumps());
    // The list of files to upload has no such default: without the manifest the call throws, so an
    // incomplete package is not mistaken for a whole one.
    EXPECT_EQ(qortest::ThrownQorvane([&] { reloaded->GetFiles(); }).second, 0x8F232E32u);
    // Package name and issue id come from the state file, so they outlive the manifest.
    EXPECT_EQ(reloaded->ToString().toStdString(), R"({"package-name":"worker.4242.)" + kCid1 + R"(","issue-id":"issue-7"})");
    EXPECT_EQ(reloaded->GetPackageUploadName().toStdString().size(), 32u);

    // The state file names the crash's files: they go, and the crash's folder with them.
    qortest::StdoutOf([&] { reloaded->DeleteAllFiles(); });
    EXPECT_FALSE(std::filesystem::exists(reloaded->GetFilePath().ToUtf8()));
    EXPECT_FALSE(std::filesystem::exists(Folder()));

    // A state file written before it named them knows them only through the manifest.
    auto older = New("worker.4242." + kCid2, {QorDump(kCid2)});
    std::filesystem::remove(older->GetCrashManifest()->GetFilePath().ToUtf8());
    Json::Value state = Json::Parse(qortest::ReadFile(older->GetFilePath().ToUtf8()));
    // Takes away the second source of file names, so neither the state nor the manifest can say
    // what belongs to the crash.
    state.erase("accepted-files");
    qortest::WriteFile(older->GetFilePath().ToUtf8(), Json::Write(state));
    EXPECT_NE(qortest::StdoutOf([&] { Reload(*older)->DeleteAllFiles(); }).find("because the manifest failed to load"),
              std::string::npos);
    // The state file is removed even so, which ends the package; the dump stays because nothing
    // names it any more.
    EXPECT_FALSE(std::filesystem::exists(older->GetFilePath().ToUtf8()));
    EXPECT_TRUE(std::filesystem::exists(Folder(kCid2) + "/worker.4242.dmp"));
}

TEST_F(CrashPackageTest, ACrashsOwnFolderIsRemovedOnlyWhenItIsNamedAfterTheCrash)
{
    // Version 1.2, folder named after the crash: removed with the empty sub-folders that held its files.
    auto own = New("worker.4242." + kCid1, {QorDump(), Put(Folder() + "/sub/dir/worker.4242.txt", "side")});
    EXPECT_TRUE(own->IsCrashPackageContainedInOwnDirectory());
    own->DeleteAllFiles();
    EXPECT_FALSE(std::filesystem::exists(Folder()));

    // A folder that only contains the id ("<id>.crashed") is not the crash's own.
    const std::string crashed = Dumps() + "/" + kCid2 + ".crashed";
    auto other = New("worker.4242." + kCid2, {Put(crashed + "/worker.4242.dmp", "MDMP")});
    // This answer asks only whether the folder name contains the id, which is looser than the test
    // for removing the folder. True here therefore does not mean that DeleteAllFiles will take the
    // folder.
    EXPECT_TRUE(other->IsCrashPackageContainedInOwnDirectory());
    other->DeleteAllFiles();
    EXPECT_TRUE(std::filesystem::exists(crashed));
    EXPECT_FALSE(std::filesystem::exists(other->GetFilePath().ToUtf8()));

    // Version 1.0 never counts; a version that is no number falls back to the package name.
    const std::string folder = Folder(qortest::kCid3);
    // Rewrites the product manifest in one shared folder with the given version and builds a
    // package on it. Completing the manifest keeps the product's version, so that value decides
    // which rule applies.
    const auto versioned = [&](const std::string& version, const std::string& name) {
        Put(folder + "/worker.4242.manifest", R"({"manifest-version":")" + version + R"("})");
        const auto package = New(name, {Put(folder + "/worker.4242.dmp", "MDMP"), folder + "/worker.4242.manifest"});
        return package->IsCrashPackageContainedInOwnDirectory();
    };
    // The folder does carry the id, so the version alone makes this false.
    EXPECT_FALSE(versioned("1.0", "worker.4242." + qortest::kCid3));
    // Under the fallback the folder name has to contain the package name: kCid3 does match,
    // "elsewhere" does not. The last version is too large for an int and is treated like one that
    // is no number.
    EXPECT_TRUE(versioned("one", qortest::kCid3));
    EXPECT_FALSE(versioned("one", "elsewhere"));
    EXPECT_TRUE(versioned("99999999999.0", qortest::kCid3));
}

TEST_F(CrashPackageTest, ADeletionThatFailsKeepsEverythingAfterItForALaterRun)
{
    auto package = New("worker.4242." + kCid1, {QorDump(), Put(Folder() + "/worker.4242.log", "log")});
    package->GetPackageMetadata();
    // Set after the package and its metadata exist, so just the deletions fail.
    fs.fault = Fault::RemoveFails;
    const std::string log = qortest::StdoutOf([&] { package->DeleteAllFiles(); });
    // One failure does not stop the attempt on the next file: both the dump and the log are tried.
    EXPECT_NE(log.find("Deleting dump file '" + Folder() + "/worker.4242.dmp'"), std::string::npos);
    EXPECT_NE(log.find("Deleting dump file '" + Folder() + "/worker.4242.log'"), std::string::npos);
    // The manifest, the state file and the metadata must outlive the failure, since a later run
    // needs them to find the files again.
    EXPECT_EQ(qortest::FileNames(Folder()),
              (std::vector<std::string>{"worker.4242." + kCid1 + ".manifest", "worker.4242.dmp", "worker.4242.log"}));
    EXPECT_TRUE(std::filesystem::exists(package->GetFilePath().ToUtf8()));
    EXPECT_TRUE(std::filesystem::exists(package->GetFilePath().ToUtf8() + ".metadata"));

    fs.fault = Fault::None;
    // Reloading repeats the deletion from disk alone, which shows that the failed run left enough
    // behind to finish the job.
    Reload(*package)->DeleteAllFiles();
    EXPECT_FALSE(std::filesystem::exists(Folder()));
    // State file and metadata are both gone, as nothing is left in the directory.
    EXPECT_EQ(qortest::FileNames(Data()), std::vector<std::string>{});
}

TEST_F(CrashPackageTest, MetadataIsMadeOnceBesideTheStateFile)
{
    auto package = New("worker.4242." + kCid1, {QorDump()});
    const auto metadata = package->GetPackageMetadata();
    // The second call returns the same object instead of making another.
    EXPECT_EQ(package->GetPackageMetadata(), metadata);
    const std::string path = Data() + "/worker.4242." + kCid1 + ".crash-package.pending.metadata";
    EXPECT_EQ(qortest::ReadFile(path),
              R"({"type":"cash-upload-metadata","data":{"host":"build-host","domain":"example.test","process":"worker"}})");
    // New saved the state before the metadata existed, yet a reloaded package finds its path.
    EXPECT_EQ(Reload(*package)->GetDataFilePath(PackageDataFile::PackageMetadataFile).ToUtf8(), path);
}

TEST_F(CrashPackageTest, ValuesOfTheWrongTypeInAProductManifestGiveTheDefaults)
{
    // Every value is present but of the wrong type. Completing a manifest fills in absent or null
    // keys and leaves these as they are, so the getters have to cope with them.
    Put(Folder() + "/worker.4242.manifest", R"({"executable":5,"pid":"x","upload-full-dumps":"no","host":["h"]})");
    auto package = New("worker.4242." + kCid1, {QorDump(), Folder() + "/worker.4242.manifest"});
    std::string processName;
    // Just the getter is captured, so the warning is shown to come from reading the value and not
    // from building the package.
    EXPECT_NE(qortest::StdoutOf([&] { processName = package->GetCrashProcessName().toStdString(); })
                  .find("holds an unexpected value under 'executable'"),
              std::string::npos);
    EXPECT_EQ(processName, "Unspecified");
    EXPECT_EQ(package->GetCrashProcessId(), 0);
    EXPECT_TRUE(package->GetUploadFullDumps());
}

// A package name too long for the names derived from it keeps the pid and key whole and
// stays valid UTF-8; names that differ only where they were cut stay apart.
TEST_F(CrashPackageTest, PackageNamesFitTheFileNameLimitKeepingPidAndKey)
{
    // The dump is not put on disk: path, size and time are handed over directly, so names can be
    // tried that would be awkward as files.
    const auto name = [&](const std::string& process) {
        return CrashPackage::PackageNameOf(
                   *CrashArtifactFile::Make(TPath(Folder() + "/" + process + ".777.dmp"), 4, DateTime::GetLocalTime()))
            .toStdString();
    };
    const std::string tail = ".777." + kCid1;
    const std::size_t limit = CrashPackage::kMaxPackageNameBytes;
    // The longest name derived from a package adds a suffix of 41 bytes and 32 more, so 255 - 73
    // leaves 182 bytes for the package name. A longer suffix has to lower the limit by as much.
    EXPECT_EQ(limit + std::string(".crash-package.pendingretry.metadata.tmp-").size() + 32, 255u);
    // Fills the limit exactly and must come back unchanged; the first case of the loop is one byte
    // longer and must be cut.
    const std::string fits(limit - tail.size(), 'w');
    EXPECT_EQ(name(fits), fits + tail);
    std::string euros;
    for (int i = 0; i < 80; ++i)
        euros += "\xe2\x82\xac"; // three bytes each
    for (const std::string& process : {fits + "w", euros, std::string(246, 'w')}) {
        // A cut name consists of the start of the process name, "~", eight characters and the
        // tail. The process name gets limit - 9 - tail.size() bytes; euro signs fill that in
        // threes, so up to two bytes may stay unused.
        const std::string fitted = name(process);
        SCOPED_TRACE(process.size());
        // Of the room left for the process name a character is never cut in two.
        EXPECT_EQ(fitted.size(), limit - (process == euros ? (limit - 9 - tail.size()) % 3 : 0));
        EXPECT_EQ(fitted.substr(fitted.size() - tail.size() - 9, 1), "~");
        EXPECT_EQ(fitted.substr(fitted.size() - tail.size()), tail);
        EXPECT_EQ(TString::fromStdString(fitted).toStdString(), fitted) << "valid UTF-8";
    }
    // They differ in byte 201, beyond the 182 bytes that can be kept, so the eight characters
    // after "~" have to make the difference.
    EXPECT_NE(name(std::string(200, 'w') + "a"), name(std::string(200, 'w') + "b"));
}

namespace {

// The entry a manifest lists for the file at `path`.
Json::Value Listed(const std::string& path, const std::string& kind)
{
    // The file must exist, because its size is read from disk. The write time is a fixed text and
    // not the file's own.
    return {{"filename", path},
            {"type", kind},
            {"size", std::filesystem::file_size(path)},
            {"last-write-time", "2024-05-01T10:00:00Z"},
            {"upload-permission", "Allowed"}};
}

} // namespace

// A manifest the product completed may name any file. The package takes in only the
// files of its own crash, of a supported kind, inside the directories configured when it
// is made; later runs zip and delete these and no others.
TEST_F(CrashPackageTest, AProductManifestGivesThePackageOnlyFilesOfItsOwnCrash)
{
    const std::string dump = QorDump();
    // Each of the next three files fails for a different reason: this one belongs to another
    // crash, the notes are of no supported kind, and the last lies outside the configured
    // directories.
    const std::string other = Put(Folder(kCid2) + "/beta.200.dmp", "MDMP");
    const std::string notes = Put(Dumps() + "/admin-notes.txt", "notes");
    const std::string later = Put(Outside() + "/" + kCid2 + ".crash/gamma.300.dmp", "MDMP");
    const Json::Value listing = {Listed(dump, "ProcessMiniDump"), Listed(other, "ProcessMiniDump"),
                                 Listed(notes, "Unknown"), Listed(later, "ProcessMiniDump")};
    // With a list and a version the manifest counts as completed, so the package takes it as it
    // stands and has to sort out the entries itself.
    const std::string manifest =
        Put(Folder() + "/worker.4242.manifest",
            Json::Write({{"crash-artifact-files", listing}, {"manifest-version", "1.2"}, {"crash-correlation-id", kCid1}}));
    std::shared_ptr<CrashPackage> package;
    const std::string log = qortest::StdoutOf([&] { package = New("worker.4242." + kCid1, {dump, manifest}); });
    // The third file is not looked for in this message, since entries outside the configured
    // directories are already dropped when CrashManifest reads its list.
    for (const std::string& refused : {other, notes})
        EXPECT_NE(log.find("lists '" + refused + "', which is not taken into package"), std::string::npos) << log;
    const std::vector<std::string> files = {"worker.4242.dmp", "worker.4242.manifest"};
    EXPECT_EQ(Names(package->GetFiles()), files);

    // A dump directory added later changes nothing the package took in.
    UseConfig({{"servercrashupload.dump.dirs", "[" + Dumps() + ", " + Outside() + "]"}});
    // The manifest's entry for the third file now passes the directory check, so what holds it
    // back is the list of accepted files saved with the package.
    qortest::StdoutOf([&] {
        auto reloaded = Reload(*package);
        EXPECT_EQ(Names(reloaded->GetFiles()), files);
        reloaded->DeleteAllFiles();
    });
    for (const std::string& kept : {other, notes, later})
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    // The folder held just this crash's dump and manifest, so it is empty after the deletion and
    // goes as well.
    EXPECT_FALSE(std::filesystem::exists(Folder()));
}

// A state file written before packages recorded what they accepted: the files it and the
// manifest name count, in the dump directories only those of a supported kind named for
// this crash.
TEST_F(CrashPackageTest, AnEarlierStateFileGivesItsPackageOnlyFilesOfItsOwnCrash)
{
    const std::string other = Put(Folder(kCid2) + "/beta.200.dmp", "MDMP");
    const std::string notes = Put(Dumps() + "/admin-notes.txt", "notes");
    const std::string side = Put(Folder() + "/worker.4242.txt", "side");
    auto package = New("worker.4242." + kCid1, {QorDump(), side});
    Json::Value state = Json::Parse(qortest::ReadFile(package->GetFilePath().ToUtf8()));
    // Copied before the key is erased, so the earlier form of the state starts from the true list,
    // to which a foreign dump is then added.
    Json::Value earlier = state["accepted-files"];
    earlier.push_back(Listed(other, "ProcessMiniDump"));
    state.erase("accepted-files");
    state["crash-artifact-files"] = earlier;
    qortest::WriteFile(package->GetFilePath().ToUtf8(), Json::Write(state));
    const std::string manifest = package->GetCrashManifest()->GetFilePath().ToUtf8();
    Json::Value text = Json::Parse(qortest::ReadFile(manifest));
    // The second foreign file comes in through the manifest, so both sources of names are put to
    // the test at once.
    text["crash-artifact-files"].push_back(Listed(notes, "Unknown"));
    qortest::WriteFile(manifest, Json::Write(text));

    qortest::StdoutOf([&] {
        auto reloaded = Reload(*package);
        // The text file stays because its name carries this crash's process and pid; the foreign
        // dump and the notes are dropped although one list each names them.
        EXPECT_EQ(Names(reloaded->GetFiles()), (std::vector<std::string>{"worker.4242.dmp", "worker.4242.txt",
                                                                         "worker.4242." + kCid1 + ".manifest"}));
        reloaded->DeleteAllFiles();
    });
    // Deletion works on the filtered list, so both foreign files survive while the crash's own
    // folder is removed.
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(notes));
    EXPECT_FALSE(std::filesystem::exists(Folder()));
}
