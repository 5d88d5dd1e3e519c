/*
 * Exercises a package's state file and the files derived from the package: zip, encrypted file,
 * encryption record and upload progress. Most tests bind a package to a state file in the test
 * directory, change it through its setters, which save at once, and then compare the directory
 * listing, the file's content or a freshly loaded copy with what is expected. The upload status is
 * held both in the content and in the file name's last suffix, so the order of saving and renaming
 * matters. Faults injected into the file system show what remains after a failed save or removal.
 */
#include "Package.h"
#include "PackageEncryptionMetadata.h"
#include "PackageUploadProgress.h"
#include "RecordTestSupport.h"
#include "TestPackage.h"
#include "testsupport/CapturedOutput.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

using namespace QorErrorReporting;
using Fault = qortest::FaultInjectingFilesystem::Fault;
using qortest::TestPackage;

namespace {

// Fixed, because the id is part of the state file and would otherwise differ from the golden file
// on each run.
const TUUID kLocalId(TString(u"1b4e28ba-2fa1-11d2-883f-0016d3cca427"));

class PackageRecord : public qortest::RecordTest {
protected:
    // A new Pending package bound to "<name>.crash-package.pending" and saved.
    std::shared_ptr<TestPackage> NewPackage(const TString& name = u"worker.4242")
    {
        // The path has to be set before the save. The name itself contains a dot, so "worker.4242"
        // also checks that the number is not taken for a suffix to be replaced when the status
        // changes.
        auto package = std::make_shared<TestPackage>(name, PackageType::CrashPackage, kLocalId);
        package->SetFilePath(PathOf(name.toStdString() + ".crash-package.pending"));
        package->Save();
        return package;
    }
    // The package has no file path, so this suits tests that read and serialize but do not save.
    static TestPackage FromJson(const std::string& text) { return TestPackage(Json::Parse(text)); }
};

} // namespace

TEST_F(PackageRecord, StateFileMatchesTheGoldenFileByteForByte)
{
    auto package = NewPackage();
    // Entered out of kind order; written in kind order. A second path of a kind is ignored.
    package->SetDataFilePath(PackageDataFile::PartsUploadedFile, u"/data/é/worker.4242.uploaded.parts");
    package->SetDataFilePath(PackageDataFile::ManifestFile, u"/data/é/worker.4242.manifest");
    package->SetDataFilePath(PackageDataFile::ZippedPackageFile, u"/data/é/worker.4242.package.zip");
    package->SetDataFilePath(PackageDataFile::ManifestFile, u"/elsewhere.manifest");
    package->AddUploadResult(UploadResult(DateTime::FromFields(2024, 5, 1, 10, 0, 0, 123, false),
                                          UploadResultCode::NetworkError, u"Connection refused: \"proxy\""));
    package->AddUploadResult(UploadResult(DateTime::FromFields(2024, 5, 2, 23, 59, 59, 0, false), UploadResultCode::Unknown,
                                          u"Client failed to try upload package in previous run."));
    package->SetRemotePackageId(u"issue-77");
    EXPECT_TRUE(package->IsRegisteredWithCrashServer());
    package->SetUploadStatus(UploadStatus::PendingRetry);

    // A single name is left: the status change renamed the pending file instead of writing a
    // second one, and the suffix is the status in lower case.
    EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{"worker.4242.crash-package.pendingretry"});
    EXPECT_EQ(Read("worker.4242.crash-package.pendingretry"), qortest::Golden("crash-package-state.json"));

    // Read back and written again, the record is the same bytes.
    const auto loaded = JsonFileSerializedObject::Load<TestPackage>(PathOf("worker.4242.crash-package.pendingretry"));
    // Any member that was dropped, reordered or reformatted on reading would show here as a
    // difference in the bytes.
    EXPECT_EQ(Json::Write(loaded->ToJson()), qortest::Golden("crash-package-state.json"));
    EXPECT_EQ(loaded->GetLocalPackageId(), kLocalId);
    EXPECT_EQ(loaded->GetUploadResults().size(), 2u);
    // The first result has 123 milliseconds, so this fails if the fraction of a second is lost on
    // the way.
    EXPECT_EQ(loaded->GetUploadResults()[0].GetTimestamp(), DateTime::FromFields(2024, 5, 1, 10, 0, 0, 123, false));
}

TEST_F(PackageRecord, ReadingAcceptsOtherLetterCaseAndTheReadersVariants)
{
    const std::string exact = qortest::Golden("crash-package-state.json");
    const TestPackage reference = FromJson(exact);

    // Member names and the status in other letter case read as the exact spellings.
    std::string shouted = exact;
    for (const char* key : {"package-name", "package-type", "local-package-id", "remote-package-id", "package-data-files",
                            "upload-status", "upload-results", "manifest-file", "upload-result-code"}) {
        std::string upper = key;
        for (char& ch : upper)
            ch = char(std::toupper(ch));
        // Changing the case keeps the length, so the size of the new text also measures the old
        // one. The first occurrence of the key is replaced; a key absent from the golden file
        // would make replace throw std::out_of_range and fail the test.
        shouted.replace(shouted.find(key), upper.size(), upper);
    }
    // Both spellings have 12 characters.
    shouted.replace(shouted.find("PendingRetry"), 12, "pendingretry");
    EXPECT_EQ(Json::Write(FromJson(shouted).ToJson()), exact);

    // The name: "package-name" wins wherever it stands, unless it is empty.
    const struct {
        // Both orders of the two members appear, with the package name filled and empty, so a
        // reader that simply takes the first or the last member fails at least one row.
        const char* json;
        const char* name;
    } names[] = {
        {R"({"crash-correlation-id":"corr"})", "corr"},
        {R"({"crash-correlation-id":"corr","package-name":"pkg"})", "pkg"},
        {R"({"package-name":"pkg","crash-correlation-id":"corr"})", "pkg"},
        {R"({"package-name":"","crash-correlation-id":"corr"})", "corr"},
        {R"({"crash-correlation-id":"corr","package-name":""})", "corr"},
    };
    for (const auto& c : names)
        EXPECT_EQ(FromJson(c.json).GetPackageName().toStdString(), c.name) << c.json;

    // Names that match nothing read as value 0; members of other types are skipped.
    const TestPackage odd = FromJson(R"({"package-name":"p","package-type":"crash","upload-status":"uploaded",
        "remote-package-id":7,"upload-results":{},"extra":"x",
        "package-data-files":{"MANIFEST-FILE":"/m1","manifest-file":"/m2","zipped-package-file":3,"no-such-file":"/n"}})");
    // "crash" is just the start of "crash-package"; the whole name has to match.
    EXPECT_EQ(odd.GetPackageType(), PackageType::UnknownPackage);
    EXPECT_EQ(odd.GetUploadStatus(), UploadStatus::Unknown);
    EXPECT_TRUE(odd.GetRemotePackageId().isEmpty());
    EXPECT_TRUE(odd.GetLocalPackageId().IsNull());
    // The two manifest keys differ in case alone and so name the same kind. The first path stands,
    // as it does with SetDataFilePath.
    EXPECT_EQ(odd.GetDataFilePath(PackageDataFile::ManifestFile), TPath(u"/m1"));
    EXPECT_FALSE(odd.IsZipped());
    // Skipped members come back in their default form: the upload results given as an object are
    // written as an empty array, and the number given as remote id as an empty string.
    EXPECT_EQ(Json::Write(odd.ToJson()),
              R"({"package-name":"p","package-type":"unknown-package","local-package-id":"00000000-0000-0000-0000-000000000000",)"
              R"("remote-package-id":"","package-data-files":{"manifest-file":"/m1"},"upload-status":"Unknown","upload-results":[]})");

    // Without a status the package is Pending.
    EXPECT_EQ(FromJson(R"({"package-name":"p"})").GetUploadStatus(), UploadStatus::Pending);
}

TEST_F(PackageRecord, ReadingRejectsWhatCannotBeAPackage)
{
    // Wrong types are not skipped everywhere: once the results are an array, an entry that is no
    // object, or whose message is no text, throws.
    for (const char* json : {R"(["package-name"])", R"({"package-name":"p","upload-results":["x"]})",
                             R"({"package-name":"p","upload-results":[{"upload-message":1}]})"})
        EXPECT_THROW(FromJson(json), Json::TypeError) << json;
    // A numeric name is skipped like other members of the wrong type, which leaves the name empty.
    // It therefore ends in the same error as no name at all, not in a Json::TypeError.
    for (const char* json : {R"({})", R"({"package-name":"","crash-correlation-id":""})", R"({"package-name":5})"})
        EXPECT_EQ(qortest::ThrownQorvane([&] { FromJson(json); }),
                  std::make_pair(std::string("Package name is empty!"), 0x8F23E8A4u)) << json;
    // The constructor that takes a name applies the same rule with the same error code, so neither
    // way of making a package lets an empty name through.
    EXPECT_EQ(qortest::ThrownQorvane([] { TestPackage(u"", PackageType::CrashPackage); }).second, 0x8F23E8A4u);
}

TEST_F(PackageRecord, NamesOfTheEnumerations)
{
    EXPECT_EQ(Package::ConvertPackageTypeToString(PackageType::ZippedLogsPackage).toStdString(), "zipped-logs-package");
    // Values outside the enumeration, here made by casts, get the unknown name instead of an
    // error.
    EXPECT_EQ(Package::ConvertPackageTypeToString(PackageType(9)).toStdString(), "unknown-package");
    EXPECT_EQ(Package::ConvertPackageDataFileToString(PackageDataFile::QorEncryptionMetadataFile).toStdString(),
              "qor-encryption-metadata-file");
    // A negative value checks the lower bound; a test against the upper bound alone would let it
    // through to a lookup.
    EXPECT_EQ(Package::ConvertPackageDataFileToString(PackageDataFile(-1)).toStdString(), "unknown-file");
    EXPECT_EQ(Package::ConvertUploadStatusToString(UploadStatus(6)).toStdString(), "Unknown");
    EXPECT_EQ(Package::ConvertStringToPackageType(u"CRASH-package"), PackageType::CrashPackage);
    EXPECT_EQ(Package::ConvertStringToUploadStatus(u"complete"), UploadStatus::Complete);
    // Text that matches no status gives Unknown and does not throw, so callers have to handle that
    // value.
    EXPECT_EQ(Package::ConvertStringToUploadStatus(u"done"), UploadStatus::Unknown);
}

TEST_F(PackageRecord, EachStatusChangeSavesThenRenamesTheStateFile)
{
    auto package = NewPackage();
    package->SetUploadStatus(UploadStatus::Started);
    EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{"worker.4242.crash-package.started"});
    EXPECT_EQ(Json::Parse(Read("worker.4242.crash-package.started"))["upload-status"], "Started");

    // With the status unchanged, the new name equals the current one and so already exists. That
    // is reported on the console and is no error, unlike the clash with a different file below.
    EXPECT_EQ(qortest::StdoutOf([&] { package->SetUploadStatus(UploadStatus::Started); }),
              "Not renaming file because destination already exists. " + (dir / "worker.4242.crash-package.started") + "\n");

    // A file already under the new name stops the rename: the content moves on, the name does not.
    qortest::WriteFile(dir / "worker.4242.crash-package.complete", "another record");
    // The save comes before the rename, so by the time this throws, the new status is already in
    // the file under its old name.
    EXPECT_EQ(qortest::ThrownQorvane([&] { package->SetUploadStatus(UploadStatus::Complete); }).second, 0x8F2361B6u);
    EXPECT_EQ(package->GetFilePath(), PathOf("worker.4242.crash-package.started"));
    EXPECT_EQ(Json::Parse(Read("worker.4242.crash-package.started"))["upload-status"], "Complete");
    // The file in the way belongs to someone else as far as the package knows, and must not be
    // overwritten.
    EXPECT_EQ(Read("worker.4242.crash-package.complete"), "another record");

    // An unrecognised status read from a file is written with a proper name at the next change.
    qortest::WriteFile(dir / "odd.crash-package.pending", R"({"package-name":"odd","upload-status":"weird"})");
    auto odd = JsonFileSerializedObject::Load<TestPackage>(PathOf("odd.crash-package.pending"));
    // "weird" was read as Unknown; setting a real status replaces it both in the content and in
    // the file name.
    odd->SetUploadStatus(UploadStatus::PendingRetry);
    EXPECT_EQ(Json::Parse(Read("odd.crash-package.pendingretry"))["upload-status"], "PendingRetry");
}

TEST_F(PackageRecord, FailedSavesSurfaceAndLeaveTheStateFileAsItWas)
{
    auto package = NewPackage();
    // The bytes to compare with after each fault.
    const std::string before = Read("worker.4242.crash-package.pending");
    // The faults hit different stages of a save: no room to write, a write that breaks off in the
    // middle, and a failing rename. In none of them may the existing state file be damaged.
    for (const Fault fault : {Fault::DiskFull, Fault::WriteFailsPartWay, Fault::RenameFails}) {
        fs.fault = fault;
        // All four ways of changing the package are tried under the fault; each has to pass the
        // failure on to its caller and not swallow it.
        EXPECT_ANY_THROW(package->AddUploadResult(UploadResult(DateTime::GetLocalTime(), UploadResultCode::Unknown, u"x")));
        EXPECT_ANY_THROW(package->SetDataFilePath(PackageDataFile::ZippedPackageFile, u"/z.zip"));
        EXPECT_ANY_THROW(package->SetUploadStatus(UploadStatus::Started));
        EXPECT_ANY_THROW(package->SetUploadStatus(UploadStatus::PendingRetry,
                                                  UploadResult(DateTime::GetLocalTime(), UploadResultCode::Unknown, u"y")));
        fs.fault = Fault::None;
        // This also rules out temporary files left in the directory by the failed saves.
        EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{"worker.4242.crash-package.pending"});
        EXPECT_EQ(Read("worker.4242.crash-package.pending"), before);
        // A status that could not be saved is not taken: the package is as its file holds it.
        EXPECT_EQ(package->GetUploadStatus(), UploadStatus::Pending);
    }
    // What stayed in memory is written by the next save that succeeds.
    package->SetUploadStatus(UploadStatus::Started);
    const auto saved = JsonFileSerializedObject::Load<TestPackage>(PathOf("worker.4242.crash-package.started"));
    // Three rounds offered six results, an "x" and a "y" in each. Three fits one per round: a
    // result added by itself stays in memory after its failed save, while one passed together with
    // a status is given up with that status.
    EXPECT_EQ(saved->GetUploadResults().size(), 3u);
    // The zip path was set only while saves were failing, so it too reached the file from memory.
    EXPECT_TRUE(saved->IsZipped());
}

TEST_F(PackageRecord, DataFileQueries)
{
    auto package = NewPackage();
    // Asking for a path that is not set throws and names the kind and the package; code that is
    // unsure asks IsDataFileSet first.
    EXPECT_EQ(qortest::ThrownQorvane([&] { package->GetDataFilePath(PackageDataFile::ManifestFile); }),
              std::make_pair(std::string("Data file path 'manifest-file' is not set on package 'worker.4242'"), 0x8F237F97u));
    EXPECT_FALSE(package->IsZipped());
    EXPECT_FALSE(package->IsEncrypted());
    package->SetDataFilePath(PackageDataFile::EncryptedPackageFile, u"/e.enc");
    EXPECT_FALSE(package->IsEncrypted()) << "not without the encryption record";
    package->SetDataFilePath(PackageDataFile::QorEncryptionMetadataFile, u"/e.qormeta");
    // Neither path was created on disk by this test: the answer comes from the two entries being
    // set, not from a look at the files.
    EXPECT_TRUE(package->IsEncrypted());
    EXPECT_TRUE(package->IsDataFileSet(PackageDataFile::EncryptedPackageFile));
    EXPECT_TRUE(package->GetFiles().empty());
    // Null here and not an exception, so callers have to check before using it.
    EXPECT_EQ(package->GetPackageMetadata(), nullptr);
}

TEST_F(PackageRecord, TheUploadFileFollowsTheEncryptionFlag)
{
    // encrypted: 0 not, 1 the encrypted file without its record (an interrupted
    // encryption), 2 both.
    const struct {
        bool flagOn, zipped;
        int encrypted;
        // Empty where there is nothing to upload. With the flag off the zip is not offered even
        // when it is there. With the flag on the encrypted file is used if its record is set too,
        // and otherwise the zip, if there is one.
        const char16_t* expected;
    } cases[] = {
        {false, true, 2, u"/p.enc"}, {false, true, 0, u""},      {false, false, 0, u""}, {false, true, 1, u"/p.enc"},
        {true, true, 2, u"/p.enc"},  {true, true, 0, u"/p.zip"}, {true, false, 0, u""},  {true, true, 1, u"/p.zip"},
    };
    for (const auto& c : cases) {
        // Set anew for each row, because the flag is shared state and would otherwise carry over
        // from the row before.
        FeatureFlags::GetMutable().Set(kDisableClientSideEncryptionFlag, c.flagOn);
        // A new package for each row, since a path once set for a kind is not replaced by a later
        // one.
        TestPackage package(u"p", PackageType::CrashPackage);
        package.SetFilePath(PathOf("p.crash-package.pending"));
        if (c.zipped)
            package.SetDataFilePath(PackageDataFile::ZippedPackageFile, u"/p.zip");
        // The levels build on each other: 1 sets the encrypted file, 2 sets it and its record as
        // well.
        if (c.encrypted >= 1)
            package.SetDataFilePath(PackageDataFile::EncryptedPackageFile, u"/p.enc");
        if (c.encrypted == 2)
            package.SetDataFilePath(PackageDataFile::QorEncryptionMetadataFile, u"/p.qormeta");
        // On failure the row is printed as three digits, so "012" means flag off, zipped, and
        // encrypted with the record.
        EXPECT_EQ(package.GetUploadPackagePath(), TPath(c.expected)) << c.flagOn << c.zipped << c.encrypted;
    }
}

TEST_F(PackageRecord, TheProgressRecordIsMadeOnceRecordedAndLoadedLater)
{
    // Sets a part size of 4 bytes, small enough for a 10-byte file to need several parts.
    UseConfig(4);
    auto package = NewPackage();
    // The progress record describes the encrypted file, so it cannot be made before that entry is
    // set.
    EXPECT_EQ(qortest::ThrownQorvane([&] { package->GetUploadedPartsData(); }).first,
              "Data file path 'encrypted-package-file' is not set on package 'worker.4242'");

    // The file has to exist with its content before the record is made, since the record takes its
    // size from it.
    qortest::WriteFile(dir / "worker.4242.enc", "0123456789");
    package->SetDataFilePath(PackageDataFile::EncryptedPackageFile, PathOf("worker.4242.enc"));
    const auto progress = package->GetUploadedPartsData();
    EXPECT_EQ(progress, package->GetUploadedPartsData()) << "the same record on later calls";
    EXPECT_EQ(progress->GetFilePath(), PathOf("worker.4242.uploaded.parts"));
    EXPECT_EQ(progress->GetPackagePath(), PathOf("worker.4242.enc"));
    EXPECT_EQ(progress->GetPackageFileSize(), 10u);
    EXPECT_EQ(progress->GetPartSize(), 4u);
    // 10 bytes in parts of 4 give 4 + 4 + 2; the shorter last part counts as well.
    EXPECT_EQ(progress->GetPartCount(), 3);
    // Asking for the record has also entered its path in the package, which is how a later run
    // finds it.
    EXPECT_EQ(package->GetDataFilePath(PackageDataFile::PartsUploadedFile), PathOf("worker.4242.uploaded.parts"));

    // No save is called here: the upload id and the part reach the file through these calls
    // themselves, as the reload below shows.
    progress->SetUploadId(u"up-9");
    progress->AddPart(2, u"tag-2");
    const auto reloaded = JsonFileSerializedObject::Load<TestPackage>(PathOf("worker.4242.crash-package.pending"));
    const auto again = reloaded->GetUploadedPartsData();
    EXPECT_EQ(again->GetUploadId().toStdString(), "up-9");
    // The tag is found under the part number it was added with, and at() would throw if the part
    // had been lost.
    EXPECT_EQ(again->GetPartNumToTagMap()->at(2).toStdString(), "tag-2");
}

TEST_F(PackageRecord, OnlyAProgressRecordWithAnUploadIdCountsAsPartiallyUploaded)
{
    UseConfig(4);
    qortest::WriteFile(dir / "worker.4242.enc", "0123456789");
    // The Started row with an empty id shows that a progress record alone is not enough. Failed
    // and Complete rows have an id and still do not count, since there is no upload to continue.
    const struct {
        UploadStatus status;
        bool progress;
        const char16_t* uploadId;
        bool expected;
    } cases[] = {
        {UploadStatus::Pending, false, u"", false},     {UploadStatus::Started, true, u"", false},
        {UploadStatus::Pending, true, u"up", true},     {UploadStatus::Started, true, u"up", true},
        {UploadStatus::PendingRetry, true, u"up", true}, {UploadStatus::Failed, true, u"up", false},
        {UploadStatus::Complete, true, u"up", false},
    };
    for (const auto& c : cases) {
        // A progress file left by the row before would be loaded with its upload id and spoil a
        // row that expects none.
        std::filesystem::remove(dir / "worker.4242.uploaded.parts");
        {
            auto package = NewPackage();
            package->SetDataFilePath(PackageDataFile::EncryptedPackageFile, PathOf("worker.4242.enc"));
            // Asking for the record is what creates it, so rows without progress must not even
            // make this call.
            if (c.progress)
                package->GetUploadedPartsData()->SetUploadId(c.uploadId);
            // A new package is Pending already; setting that again would just meet its own file
            // name.
            if (c.status != UploadStatus::Pending)
                package->SetUploadStatus(c.status);
            EXPECT_EQ(package->IsPartiallyUploaded(), c.expected) << int(c.status) << c.progress;
            // A later run, which loads the progress record from its file, sees the same.
            const auto reloaded = JsonFileSerializedObject::Load<TestPackage>(package->GetFilePath());
            // The path was taken from the package, because its suffix changed with the status.
            EXPECT_EQ(reloaded->IsPartiallyUploaded(), c.expected) << int(c.status) << c.progress;
            // Two rows use Started. If the first one's state file stayed, the rename in the second
            // would find the name taken and throw.
            std::filesystem::remove(package->GetFilePath().ToUtf8());
        }
    }
}

TEST_F(PackageRecord, TheEncryptionRecordIsLoadedOnceFromItsEntry)
{
    auto package = NewPackage();
    // The same error code as for any data file path that is not set.
    EXPECT_EQ(qortest::ThrownQorvane([&] { package->GetPackageEncryptionMetadata(); }).second, 0x8F237F97u);
    qortest::WriteFile(dir / "p.zip.qormeta", qortest::Golden("encryption-metadata.json"));
    package->SetDataFilePath(PackageDataFile::QorEncryptionMetadataFile, PathOf("p.zip.qormeta"));
    const auto record = package->GetPackageEncryptionMetadata();
    // The pointers are equal, so the second call returned the record already held and did not read
    // the file again.
    EXPECT_EQ(record, package->GetPackageEncryptionMetadata());
    EXPECT_EQ(Json::Write(record->ToJson()), qortest::Golden("encryption-metadata.json"));
}

// An encrypted file whose record is gone cannot be decrypted: the package lets go of both,
// and of what runs stopped while writing them left beside them, so that nothing stays
// behind that no package names (the package encrypts again, or is sent as its zip).
TEST_F(PackageRecord, AnEncryptedFileWithoutItsRecordGoesWithWhatWasLeftBesideIt)
{
    auto package = NewPackage();
    // Temporary names end in 32 hexadecimal characters; the loop below appends these to the names
    // that end in a dash.
    const std::string hex(32, 'b');
    for (const char* name : {"p.zip.enc", "p.zip.enc.tmp-", "p.zip.qormeta.tmp-"})
        qortest::WriteFile(dir / (std::string(name) + (name[std::strlen(name) - 1] == '-' ? hex : "")), "x");
    package->SetDataFilePath(PackageDataFile::EncryptedPackageFile, PathOf("p.zip.enc"));
    package->SetDataFilePath(PackageDataFile::QorEncryptionMetadataFile, PathOf("p.zip.qormeta"));
    // The file p.zip.qormeta was not created, so the entry points at nothing: this is the missing
    // record. The call's console output is captured just to keep it out of the test log.
    qortest::StdoutOf([&] { package->SettleDerivedFiles(); });
    EXPECT_FALSE(package->IsDataFileSet(PackageDataFile::EncryptedPackageFile));
    EXPECT_FALSE(package->IsDataFileSet(PackageDataFile::QorEncryptionMetadataFile));
    // The encrypted file and both temporary files are gone from the disk, not merely from the
    // package's entries.
    EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{"worker.4242.crash-package.pending"});
}

TEST_F(PackageRecord, CleaningUpKeepsTheManifestAndDeletingAllKeepsTheStateFileUntilTheRestIsGone)
{
    auto package = NewPackage();
    // One file that has to survive the first cleanup, the manifest, and two that can go.
    for (const auto& [kind, name] : {std::pair{PackageDataFile::ManifestFile, "w.manifest"},
                                     {PackageDataFile::ZippedPackageFile, "w.package.zip"},
                                     {PackageDataFile::PackageMetadataFile, "w.metadata"}}) {
        qortest::WriteFile(dir / name, "x");
        package->SetDataFilePath(kind, PathOf(name));
    }
    std::string log = qortest::StdoutOf([&] { package->DeleteMetaDataFiles(); });
    EXPECT_EQ(qortest::FileNames(dir.path()), (std::vector<std::string>{"w.manifest", "worker.4242.crash-package.pending"}));
    EXPECT_NE(log.find("Deleting zipped-package-file file'" + (dir / "w.package.zip") + "'"), std::string::npos) << log;
    // Shown on the console as written (nothing has started the log): one file to a line.
    EXPECT_NE(log.find("Cleaned up metadata files for package Id 'worker.4242'.\nFollowing files were deleted: '" +
                       (dir / "w.package.zip") + "\n" + (dir / "w.metadata") + "\n'"),
              std::string::npos)
        << log;

    // A removal that fails stops the rest, and the state file stays for a later run.
    fs.fault = Fault::RemoveFails;
    // The manifest is the file left to remove before the state file, so its failure is what holds
    // the state file back. The failure is logged and not thrown.
    log = qortest::StdoutOf([&] { package->DeleteAllFiles(); });
    EXPECT_NE(log.find("Failed to delete file '" + (dir / "w.manifest") + "'."), std::string::npos) << log;
    EXPECT_EQ(log.find("Cleaned up"), std::string::npos) << "nothing was deleted";
    // The manifest and the state file. Without the state file, a later run would have no record of
    // what is still to be deleted.
    EXPECT_EQ(qortest::FileNames(dir.path()).size(), 2u);

    fs.fault = Fault::RemoveThrows;
    log = qortest::StdoutOf([&] { package->DeleteAllFiles(); });
    // A removal that throws is caught as well, and the text of the exception ends up in the log
    // message.
    EXPECT_NE(log.find("Failed to delete file '" + (dir / "w.manifest") + "'. Error message: 'Permission denied"),
              std::string::npos)
        << log;

    // Files already gone count as deleted: the state file goes once the manifest does.
    fs.fault = Fault::None;
    package->DeleteAllFiles();
    EXPECT_TRUE(qortest::FileNames(dir.path()).empty());
}

namespace {

// Counts the looks at names beside a file; a walk over generations makes one or two for each.
class LookCountingFilesystem : public qortest::FaultInjectingFilesystem {
public:
    // Counts the call and then goes directly to Filesystem, past the fault-injecting class in
    // between, so the answer is the real state of the directory.
    std::vector<TPath> TemporaryFilesLeftBeside(const TPath& file) override
    {
        Look();
        return Filesystem::TemporaryFilesLeftBeside(file);
    }
    bool FileExists(const TPath& path) override
    {
        Look();
        return Filesystem::FileExists(path);
    }
    // Belongs to the instance, so a new instance for each case starts again from zero.
    std::size_t looks = 0;

private:
    void Look()
    {
        // The limit is far above what a look at the directory needs, and far below the generation
        // 1073741824 in the last case. A walk is cut off at the 101st look instead of running for
        // a very long time.
        if (++looks > 100)
            throw std::runtime_error("more than 100 looks: a walk over generations");
    }
};

} // namespace

// The generations a state file records: none (a state file of the last release, whose files
// are of the first), some written, and some far past any the reporter writes (a damaged
// record), taken as the last there can be. Whichever, the derived files no entry names (a batch
// never recorded, temporary files) are found by a look at the data directory, not by a walk
// over generations, and other packages' files stay.
TEST_F(PackageRecord, TheGenerationMembersAreReadAsWrittenAndNoneIsWalkedTo)
{
    // The same id as kLocalId, as text: the names of the encrypted files and their records start
    // with it, while the zips start with the package name.
    const std::string id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    const std::string hex(32, 'c');
    const struct {
        const char* members;
        // One more than the generation recorded: 3 gives 4 and 5 gives 6. Without the member the
        // files count as generation 1, so the next is 2. Larger numbers are cut to 1 << 30, which
        // leaves room in an int for adding one.
        int nextZip, nextEncryption;
        // Members that were absent stay absent, the mixed-case key comes back in lower case, and a
        // number that was cut down is written as 1073741824.
        const char* written; // the members as written back
    } cases[] = {
        {"", 2, 2, ""},
        {R"(,"zip-generation":3,"Encryption-Generation":5)", 4, 6, R"(,"zip-generation":3,"encryption-generation":5)"},
        {R"(,"zip-generation":99999999999,"encryption-generation":18446744073709551615)", (1 << 30) + 1,
         (1 << 30) + 1, R"(,"zip-generation":1073741824,"encryption-generation":1073741824)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // Starts each case from an empty directory, so files kept by the case before are not
        // mistaken for its own.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        const std::vector<std::string> recorded = {"w.package.zip", id + ".zip.enc", id + ".zip.qormeta"};
        // A finished zip, a partial zip, an encrypted file and a temporary record, at various
        // generations. The 7 lies beyond the next encryption generation in the first two cases, so
        // counting up to the recorded number would miss it.
        const std::vector<std::string> unrecorded = {"w.package.2.zip", "w.package.3.zip.partial-" + hex,
                                                     id + ".7.zip.enc", id + ".zip.qormeta.tmp-" + hex};
        // Near misses that have to stay: the number in the wrong place, another package's name, an
        // extra suffix, and a partial file whose ending is not 32 hexadecimal characters.
        const std::vector<std::string> others = {"w.2.package.zip", "other.package.2.zip", id + ".zip.enc.bak",
                                                 "w.package.2.zip.partial-short"};
        for (const auto& names : {recorded, unrecorded, others})
            for (const std::string& name : names)
                qortest::WriteFile(dir / name, "x");
        // Written by hand in the writer's own order of kinds, because the text is later compared
        // byte for byte with what the package writes.
        const std::string files = R"({"zipped-package-file":")" + (dir / recorded[0]) +
                                  R"(","qor-encryption-metadata-file":")" + (dir / recorded[2]) +
                                  R"(","encrypted-package-file":")" + (dir / recorded[1]) + R"("})";
        const std::string state = R"({"package-name":"w","package-type":"crash-package","local-package-id":")" + id +
                                  R"(","remote-package-id":"","package-data-files":)" + files +
                                  R"(,"upload-status":"PendingRetry","upload-results":[])";
        // The generation members go last in the object, which is also where the package writes
        // them.
        qortest::WriteFile(dir / "w.crash-package.pendingretry", state + c.members + "}");

        const auto package = JsonFileSerializedObject::Load<TestPackage>(PathOf("w.crash-package.pendingretry"));
        EXPECT_EQ(package->NextDerivedFilesGeneration(PackageDataFile::ZippedPackageFile), c.nextZip);
        EXPECT_EQ(package->NextDerivedFilesGeneration(PackageDataFile::EncryptedPackageFile), c.nextEncryption);
        EXPECT_EQ(Json::Write(package->ToJson()), state + c.written + "}");

        // Put in place after loading, so that looks made while reading the state file do not count
        // towards the limit.
        LookCountingFilesystem counting;
        Singleton<Filesystem>::SetTestInstance(&counting);
        TString deleted;
        package->RemoveUnrecordedDerivedFiles({PackageDataFile::ZippedPackageFile, PackageDataFile::EncryptedPackageFile,
                                               PackageDataFile::QorEncryptionMetadataFile},
                                              deleted);
        // The counting instance is destroyed at the end of this round, so it must not stay
        // installed; the singleton would be left pointing at a dead object.
        Singleton<Filesystem>::SetTestInstance(&fs);
        std::vector<std::string> kept{"w.crash-package.pendingretry"};
        for (const auto& names : {recorded, others})
            kept.insert(kept.end(), names.begin(), names.end());
        // The expected names were gathered group by group, so they are sorted to match the order
        // of the directory listing.
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(qortest::FileNames(dir.path()), kept);
    }
}
