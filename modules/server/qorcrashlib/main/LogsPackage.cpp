/*
 * Implements the package type for a zip of logs supplied by the user. CreateLogsPackage builds and
 * saves a new package, while the JSON constructor leaves restoring one to the base class. The
 * remaining methods answer the base class's questions: the upload name comes from the recorded
 * zip, system values from the running machine, and metadata from a file loaded on demand.
 */
#include "LogsPackage.h"

#include "LogPackageMetadata.h"
#include "SystemInfo.h"
#include "qorcoreplatform/TSystem.h"

namespace QorErrorReporting {

const TString unknownValue = u"Unspecified";

LogsPackage::LogsPackage(const TString& name, const TPath& /*zipPath*/, const TUUID& localId)
    : Package(name, PackageType::ZippedLogsPackage, localId)
{
}

LogsPackage::LogsPackage(const Json::Value& json) : Package(json)
{
}

std::shared_ptr<LogsPackage> LogsPackage::CreateLogsPackage(const TPath& packagePath, const TString& zipPath,
                                                            const TUUID& localId)
{
    // The state is part of the file name: a package path ending in "logs1" gives "logs1.pending".
    const TPath statePath = packagePath.Concat(u"." + ConvertUploadStatusToString(UploadStatus::Pending).toLower());
    // The state file path has to be set before Save, which needs to know where to write.
    auto package = std::make_shared<LogsPackage>(packagePath.Filename().NativeString(), TPath(zipPath), localId);
    package->SetFilePath(statePath);
    package->Save();
    package->SetDataFilePath(PackageDataFile::ZippedPackageFile, TPath(zipPath));
    return package;
}

TString LogsPackage::GetPackageUploadName() const
{
    return GetDataFilePath(PackageDataFile::ZippedPackageFile).Filename().NativeString();
}

TString LogsPackage::ToString() const
{
    Json::Value json = Json::Value::object();
    json["log-package-name"] = GetPackageName().toStdString();
    // An empty remote id means the package is not registered yet, so the member is left out.
    if (!GetRemotePackageId().isEmpty())
        json["issue-id"] = GetRemotePackageId().toStdString();
    return TString::fromStdString(Json::Write(json));
}

TString LogsPackage::GetProductBuild() const
{
    return unknownValue;
}

TString LogsPackage::GetProductEdition() const
{
    return unknownValue;
}

TString LogsPackage::GetSystemOS() const
{
    return TSystem::OSShortName();
}

TString LogsPackage::GetSystemOSVersion() const
{
    return SystemInfo::GetInstance()->OSVersion();
}

TString LogsPackage::GetSystemOSArchitecture() const
{
    return SystemInfo::GetInstance()->OSArchitecture();
}

std::shared_ptr<PackageMetadata> LogsPackage::GetPackageMetadata()
{
    // Later calls return the same object without reading the file again. If loading throws,
    // nothing is cached and the next call tries again.
    if (!m_packageMetadata)
        m_packageMetadata = Load<LogPackageMetadata>(GetDataFilePath(PackageDataFile::PackageMetadataFile));
    return m_packageMetadata;
}

bool LogsPackage::DeleteMetaDataFiles(TString& deleted, bool withManifest)
{
    // The final false is what keeps the user's zip from being deleted.
    return DeleteRecordedFiles(deleted, withManifest, false);
}

} // namespace QorErrorReporting
