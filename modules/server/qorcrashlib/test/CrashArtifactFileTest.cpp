// The artifact value itself: suffix typing, the name tables, the JSON object a
// manifest stores and the artifact re-made from it.

#include "CrashArtifactFile.h"
#include "DateTimeUtils.h"
#include "RecordTestSupport.h"
#include "qorsys/QorErrorsError.h"

#include <gtest/gtest.h>

#include <functional>

using namespace QorErrorReporting;

namespace {

using Type = CrashArtifactFileType;
const DateTime kWritten = DateTime::FromUnixTime(1714557600, false); // 2024-05-01T10:00:00Z
const std::string kCrash = "/dumps/0123456789abcdef0123456789abcdef.crash/";

Type SuffixType(const char* path)
{
    Type type = Type::JavaHeapDump; // anything the function must overwrite
    EXPECT_TRUE(CrashArtifactFile::TryParseFilename(TPath(path), type));
    return type;
}

Json::Object Parsed(const std::string& text)
{
    return Json::GetObject(Json::Parse(text));
}

} // namespace

TEST(CrashArtifactFile, SuffixTypingIsOrderedAndCaseSensitive)
{
    const std::pair<const char*, Type> cases[] = {
        {"/d/proc.dmp", Type::ProcessMiniDump},       {"/d/proc.DMP", Type::Unknown},
        {"/d/proc-full.dmp", Type::ProcessFullDump},  {"/d/proc.full.dmp", Type::ProcessFullDump},
        {"/d/proc-full.log", Type::ErrorLog},
        {"/d/proc.txt", Type::ErrorLog},              {"/d/proc.manifest", Type::Manifest},
        {"/d/x.log.manifest", Type::Manifest},        {"/d/x.testmetadata.json", Type::TestExecutionMetadata},
        {"/d/x.json", Type::Unknown},                 {"/d/x.hprof", Type::Unknown},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(SuffixType(path), type) << path;
}

// A full dump says so at the end of its own name, right before the extension; a folder above
// it or a process whose name holds the marker does not make a minidump a full one.
TEST(CrashArtifactFile, TheFullDumpMarkerIsTheEndOfTheFilesOwnName)
{
    const std::pair<const char*, Type> cases[] = {
        {"/srv/app-fullstack/crashdumps/" "0123456789abcdef0123456789abcdef.crash/worker.4242.dmp", Type::ProcessMiniDump},
        {"/opt/lab.fullerene/crashdumps/worker.4242.dmp", Type::ProcessMiniDump},
        {"/d/x-full/proc.dmp", Type::ProcessMiniDump},
        {"/d/sync-fullscan.4242.dmp", Type::ProcessMiniDump},
        {"/d/worker.4242.fullscan.dmp", Type::ProcessMiniDump},
        {"/d/proc.FULL.dmp", Type::ProcessMiniDump},
        {"/d/app-fullstack/worker.4242.full.dmp", Type::ProcessFullDump},
        {"/d/engine-error_812_07-2023-101502-full.dmp", Type::ProcessFullDump},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(SuffixType(path), type) << path;
}

TEST(CrashArtifactFile, BaseFactsAndErrorLogs)
{
    const auto log = CrashArtifactFile::MakeErrorLog(TPath(kCrash + "w.1.dmp"), 7, kWritten);
    EXPECT_EQ(log->GetType(), Type::ErrorLog);
    EXPECT_TRUE(log->GetCrashProcessName().isEmpty());
    EXPECT_EQ(log->GetCrashProcessId(), 0);
    EXPECT_FALSE(log->IsPrimaryDumpFile());
    EXPECT_TRUE(log->HasPid());
    EXPECT_TRUE(log->HasCrashProcessName());
    EXPECT_FALSE(log->HasCrashCorrelationId() || log->HasCrashTimestamp() || log->HasProcessStartDateTime() ||
                 log->HasGuidInFilename());
    const std::pair<std::function<void()>, const char*> unsupported[] = {
        {[&] { log->GetCrashCorrelationId(); }, "CrashArtifactFile does not implement: GetCrashCorrelationId()."},
        {[&] { log->GetCrashTimestamp(); }, "CrashArtifactFile does not implement: GetCrashTimestamp()."},
        {[&] { log->GetProcessStartDateTime(); }, "CrashArtifactFile does not implement: GetProcessStartDateTime()."},
        {[&] { log->GetGuidInFilename(); }, "CrashArtifactFile does not implement: GetGuidInFilename()."},
    };
    for (const auto& [call, message] : unsupported)
        EXPECT_EQ(qortest::ThrownQorvane(call), std::make_pair(std::string(message), std::uint32_t(0)));
}

TEST(CrashArtifactFile, NameTables)
{
    EXPECT_EQ(CrashArtifactFile::ConvertStringToArtifactType(u"processminidump"), Type::ProcessMiniDump);
    EXPECT_EQ(CrashArtifactFile::ConvertStringToArtifactType(u""), Type::Unknown);
    EXPECT_EQ(CrashArtifactFile::ConvertStringToArtifactType(u"Dump"), Type::Unknown);
    EXPECT_EQ(CrashArtifactFile::ConvertArtifactTypeToString(Type::TestExecutionMetadata).toStdString(),
              "TestExecutionMetadata");
    EXPECT_EQ(CrashArtifactFile::ConvertArtifactTypeToString(Type(42)).toStdString(), "Unknown");
    EXPECT_EQ(CrashArtifactFile::ConvertStringToUploadPermission(u"notallowedfileexceedssizelimit"),
              UploadPermission::NotAllowedFileExceedsSizeLimit);
    EXPECT_EQ(CrashArtifactFile::ConvertStringToUploadPermission(u"Denied"), UploadPermission::Unknown);

    const auto [message, site] =
        qortest::ThrownQorvane([] { CrashArtifactFile::ConvertUploadPermissionToString(UploadPermission(4)); });
    EXPECT_EQ(message, "Could not find entry in UploadPermission map. If a new value was added to UploadPermission "
                       "enum then it must be added to the map as well!");
    EXPECT_EQ(site, 0x8F234529u);
    EXPECT_EQ(QorErrorsError::AutoGenError_0x8F234529().GetSiteName().str(),
              u"QorvaneException_AutoGenError_0x8F234529");

    const std::vector<TString> extensions = CrashArtifactFile::GetSupportedArtifactExtensions();
    EXPECT_EQ(extensions, (std::vector<TString>{u"txt", u"log", u"dmp", u"manifest", u"hprof", u"json"}));
    EXPECT_EQ(CrashArtifactFile::GetManifestExtension().toStdString(), ".manifest");
}

TEST(CrashArtifactFile, JsonObjectKeepsKeyOrderAndSixtyFourBitSizes)
{
    const auto dump = CrashArtifactFile::Make(TPath(kCrash + "worker.4711.full.dmp"), 5000000000ULL, kWritten);
    dump->SetUploadPermission(UploadPermission::NotAllowedFileTypeDisabledByAdmin);
    EXPECT_EQ(Json::Write(dump->ToJsonObject()),
              R"({"filename":")" + kCrash + R"(worker.4711.full.dmp","type":"ProcessFullDump","size":5000000000,)"
              R"("last-write-time":"2024-05-01T10:00:00Z","upload-permission":"NotAllowedFileTypeDisabledByAdmin"})");

    const auto again = CrashArtifactFile::Make(dump->ToJsonObject());
    EXPECT_EQ(again->GetFullFilename(), dump->GetFullFilename());
    EXPECT_EQ(again->GetSize(), 5000000000ULL);
    EXPECT_EQ(again->GetLastWriteTime(), kWritten);
    EXPECT_EQ(again->GetType(), Type::ProcessFullDump);
    EXPECT_EQ(again->GetUploadPermission(), UploadPermission::NotAllowedFileTypeDisabledByAdmin);
    EXPECT_EQ(again->GetCrashCorrelationId(), dump->GetCrashCorrelationId());
}

TEST(CrashArtifactFile, ReadingTheJsonObjectBack)
{
    const std::string dmp = kCrash + "worker.4711.dmp";
    struct Case {
        std::string json;
        std::uint64_t size;
        UploadPermission permission;
    };
    const Case cases[] = {
        // Keys in capitals, the permission in lower case.
        {R"({"FILENAME":")" + dmp + R"(","TYPE":"ProcessMiniDump","SIZE":12,"Upload-Permission":"notallowedfiletypedisabledbyadmin"})",
         12, UploadPermission::NotAllowedFileTypeDisabledByAdmin},
        // No permission: Allowed; a size written as text is read from its leading digits.
        {R"({"filename":")" + dmp + R"(","type":"processminidump","size":"4096 bytes"})", 4096, UploadPermission::Allowed},
        {R"({"filename":")" + dmp + R"(","type":"ProcessMiniDump","size":"x1"})", 0, UploadPermission::Allowed},
        // A later pair wins; values of other JSON types are passed over.
        {R"({"size":1,"filename":")" + dmp + R"(","type":"ProcessMiniDump","SIZE":2,"upload-permission":7,"Size":2.5})",
         2, UploadPermission::Allowed},
        {R"({"filename":")" + dmp + R"(","type":"ProcessMiniDump","upload-permission":"Denied"})", 0,
         UploadPermission::Unknown},
        // No "type": re-made only because the name gives Unknown too.
        {R"({"filename":"/dumps/notes.bin","size":3})", 3, UploadPermission::Allowed},
    };
    for (const Case& c : cases) {
        const auto artifact = CrashArtifactFile::Make(Parsed(c.json));
        EXPECT_EQ(artifact->GetSize(), c.size) << c.json;
        EXPECT_EQ(artifact->GetUploadPermission(), c.permission) << c.json;
    }
}

// An earlier version typed a dump below a folder named "...-full..." a full dump, and stored
// it so in manifests and state files: read back, it keeps that kind.
TEST(CrashArtifactFile, AFullDumpStoredByTheFolderItLayInReadsBackAsStored)
{
    const std::string dmp = "/srv/app-fullstack/" + kCrash.substr(1) + "sync-fullscan.4711.dmp";
    const auto artifact = CrashArtifactFile::Make(Parsed(R"({"filename":")" + dmp + R"(","type":"ProcessFullDump"})"));
    EXPECT_EQ(artifact->GetType(), Type::ProcessFullDump);
    EXPECT_FALSE(artifact->IsPrimaryDumpFile());
    EXPECT_EQ(artifact->GetCrashProcessName().toStdString(), "sync-fullscan");
    EXPECT_EQ(CrashArtifactFile::Make(Parsed(R"({"filename":")" + dmp + R"(","type":"ProcessMiniDump"})"))->GetType(),
              Type::ProcessMiniDump);
    // Without a marker anywhere in its path no earlier version made it a full dump.
    EXPECT_THROW(CrashArtifactFile::Make(Parsed(R"({"filename":")" + kCrash + R"(w.1.dmp","type":"ProcessFullDump"})")),
                 QorvaneException);
}

TEST(CrashArtifactFile, ReadingBackFailsWhenTheNameNoLongerGivesTheKind)
{
    const std::string full = R"({"filename":")" + kCrash + R"(worker.4711.full.dmp","type":"ProcessMiniDump"})";
    EXPECT_EQ(qortest::ThrownQorvane([&] { CrashArtifactFile::Make(Parsed(full)); }).first,
              "The crash artifact file type in the JSON string 'ProcessMiniDump' does not match the type "
              "'ProcessFullDump' when re-constructing the artifact based on the filename");
    const std::string untyped = R"({"filename":")" + kCrash + R"(worker.4711.dmp"})";
    EXPECT_THROW(CrashArtifactFile::Make(Parsed(untyped)), QorvaneException);
    const std::string badTime = R"({"filename":"/d/x.bin","last-write-time":"yesterday"})";
    EXPECT_EQ(qortest::ThrownQorvane([&] { CrashArtifactFile::Make(Parsed(badTime)); }).first,
              "Failed to parse datetime for text: 'yesterday'");
}

TEST(CrashArtifactFile, SetsOrderArtifactsByPath)
{
    CrashArtifactFileSet set;
    for (const char* name : {"w.1.manifest", "w.1.dmp", "w.1.log", "w.1.full.dmp"})
        set.insert(CrashArtifactFile::Make(TPath(kCrash + name), 1, kWritten));
    // A second object for a file already held does not enter.
    EXPECT_FALSE(set.insert(CrashArtifactFile::Make(TPath(kCrash + "w.1.dmp"), 2, kWritten)).second);
    std::vector<std::string> names;
    for (const auto& artifact : set)
        names.push_back(artifact->GetFullFilename().Filename().NativeString().toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"w.1.dmp", "w.1.full.dmp", "w.1.log", "w.1.manifest"}));
}
