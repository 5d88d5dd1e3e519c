/*
 * Checks the record kept for a user's zip of logs: what creating it writes to disk, how it prints
 * itself, when its metadata is read and which files its deletion removes. The tests get their
 * packages from the fixture's Create(), which saves a state file under a fixed id in a temporary
 * directory, so that names and bytes can be compared exactly. Most expected failures are told
 * apart by the site code that the exception carries, not by its message.
 */
#include "LogPackageMetadata.h"
#include "LogsPackage.h"
#include "RecordTestSupport.h"
#include "SystemInfo.h"
#include "qorcoreplatform/TSystem.h"
#include "testsupport/CapturedOutput.h"

#include <gtest/gtest.h>

using namespace QorErrorReporting;
using Fault = qortest::FaultInjectingFilesystem::Fault;

namespace {

// Fixed, because the state file's name is built from it and the saved state is compared byte for
// byte with a golden file.
const TString kId = u"1b4e28ba-2fa1-11d2-883f-0016d3cca427";

class LogsPackageRecord : public qortest::RecordTest {
protected:
    // No test creates the default zip, so those that use it also show that a package can be made
    // without its zip being on disk.
    std::shared_ptr<LogsPackage> Create(const TString& zip = u"/home/é/logs.zip")
    {
        // The path has no status suffix: creation adds ".pending" itself, as the first test
        // expects.
        return LogsPackage::CreateLogsPackage(PathOf(kId.toStdString() + ".zipped-logs-package"), zip, TUUID(kId));
    }
};

} // namespace

TEST_F(LogsPackageRecord, CreateLeavesOneSavedPendingStateFile)
{
    const auto package = Create();
    const std::string name = kId.toStdString() + ".zipped-logs-package";
    EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{name + ".pending"});
    EXPECT_EQ(Read(name + ".pending"), qortest::Golden("logs-package-state.json"));
    EXPECT_EQ(package->GetPackageName().toStdString(), name);
    EXPECT_EQ(package->GetPackageType(), PackageType::ZippedLogsPackage);
    EXPECT_EQ(package->GetPackageUploadName().toStdString(), "logs.zip") << "the zip's own name, not the package's";
    EXPECT_EQ(package->GetProductBuild().toStdString(), "Unspecified");
    EXPECT_EQ(package->GetProductEdition().toStdString(), "Unspecified");
    EXPECT_EQ(package->GetSystemOS(), TSystem::OSShortName());
    EXPECT_EQ(package->GetSystemOSVersion(), SystemInfo::GetInstance()->OSVersion());
    EXPECT_EQ(package->GetSystemOSArchitecture(), SystemInfo::GetInstance()->OSArchitecture());

    // The first save failing leaves no package and no file.
    fs.fault = Fault::OpenFails;
    EXPECT_EQ(qortest::ThrownQorvane([&] { Create(); }).second, 0x8F23BD92u);
    fs.fault = Fault::None;
    // The one file is the state file of the first package. The failed creation aimed at the same
    // name, so it neither removed that file nor left a temporary one beside it.
    EXPECT_EQ(qortest::FileNames(dir.path()).size(), 1u);
    // The fault is off again here, so this throw comes from the empty arguments, and its site code
    // differs from that of the failed save.
    EXPECT_EQ(qortest::ThrownQorvane([] { LogsPackage::CreateLogsPackage(TPath(), u"/l.zip", TUUID()); }).second,
              0x8F23E8A4u);
}

TEST_F(LogsPackageRecord, ToStringNamesTheIssueOnceRegistered)
{
    const auto package = Create();
    EXPECT_EQ(package->ToString().toStdString(), R"({"log-package-name":")" + kId.toStdString() + R"(.zipped-logs-package"})");
    package->SetRemotePackageId(u"issue-5");
    EXPECT_EQ(package->ToString().toStdString(),
              R"({"log-package-name":")" + kId.toStdString() + R"(.zipped-logs-package","issue-id":"issue-5"})");
}

TEST_F(LogsPackageRecord, MetadataIsLoadedFromItsEntryOnce)
{
    const auto package = Create();
    // No metadata entry has been set yet, which fails with a site code of its own.
    EXPECT_EQ(qortest::ThrownQorvane([&] { package->GetPackageMetadata(); }).second, 0x8F237F97u);

    qortest::WriteFile(dir / "m.metadata", "{");
    package->SetDataFilePath(PackageDataFile::PackageMetadataFile, PathOf("m.metadata"));
    // A failed load must not be remembered: the same package reads the same path again below, once
    // the file is whole.
    EXPECT_THROW(qortest::StdoutOf([&] { package->GetPackageMetadata(); }), QorvaneException);

    qortest::WriteFile(dir / "m.metadata", qortest::Golden("logs-metadata.json"));
    const auto metadata = package->GetPackageMetadata();
    // Both calls must return the same object, not an equal one read from the file a second time.
    EXPECT_EQ(metadata, package->GetPackageMetadata());
    EXPECT_EQ(Json::Write(metadata->ToJson()), qortest::Golden("logs-metadata.json"));
}

TEST_F(LogsPackageRecord, DeletingAllFilesNeverTouchesTheUsersZip)
{
    qortest::WriteFile(dir / "logs.zip", "zip");
    const auto package = Create(TString::fromStdString(dir / "logs.zip"));
    for (const auto& [kind, name] : {std::pair{PackageDataFile::PackageMetadataFile, "m.metadata"},
                                     {PackageDataFile::QorEncryptionMetadataFile, "l.zip.qormeta"},
                                     {PackageDataFile::EncryptedPackageFile, "l.zip.enc"},
                                     {PackageDataFile::PartsUploadedFile, "l.uploaded.parts"}}) {
        qortest::WriteFile(dir / name, "x");
        package->SetDataFilePath(kind, PathOf(name));
    }
    const std::string log = qortest::StdoutOf([&] { package->DeleteAllFiles(); });
    // The state file that Create() saved goes too, so of six files only the zip is left.
    EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{"logs.zip"});
    EXPECT_EQ(log.find("zipped-package-file"), std::string::npos) << log;
}
