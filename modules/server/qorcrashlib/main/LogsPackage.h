#pragma once
// The package of "send-logs": one zip of logs that the user names, uploaded as it is,
// with a metadata record describing the upload. The user's zip is recorded as the
// package's zip but never deleted by it.

#include "Package.h"

namespace QorErrorReporting {

class LogPackageMetadata;

class LogsPackage : public Package {
public:
    // The zip path is not kept here: CreateLogsPackage records it.
    LogsPackage(const TString& name, const TPath& zipPath, const TUUID& localId);
    explicit LogsPackage(const Json::Value& json);

    // A saved Pending package named after the file name of `packagePath`, with its
    // state file at `packagePath` + ".pending" and the zip recorded.
    static std::shared_ptr<LogsPackage> CreateLogsPackage(const TPath& packagePath, const TString& zipPath,
                                                          const TUUID& localId);

    // The user's zip's file name.
    TString GetPackageUploadName() const override;
    // {"log-package-name":...} and, once registered, "issue-id".
    TString ToString() const override;
    TString GetProductBuild() const override;
    TString GetProductEdition() const override;
    TString GetSystemOS() const override;
    TString GetSystemOSVersion() const override;
    TString GetSystemOSArchitecture() const override;
    // The logs metadata record, loaded from its entry on first use.
    std::shared_ptr<PackageMetadata> GetPackageMetadata() override;
    using Package::DeleteMetaDataFiles;
    // As the package's, but the user's zip always stays.
    bool DeleteMetaDataFiles(TString& deleted, bool withManifest) override;
};

} // namespace QorErrorReporting
