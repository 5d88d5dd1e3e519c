#pragma once
// "send-crashes": uploads every crash package pending upload, one after another in
// package-name order. A package the service failed is recorded (NetworkError for a failed
// connection, ClientError for a refusal or a reply that cannot be used), set to
// PendingRetry, and the run goes on; the summary counts both. A failure of this machine
// instead (a full disk, a read-only file system, a disk error, a file deleted meanwhile, a
// record that cannot be read or written) is no attempt at delivery: it is logged as a
// warning, adds no result, counts toward no limit and deletes nothing; the package waits for
// the next run as PendingRetry (UploadAttempts decides which is which).
// The client keeps the data directory to itself for its lifetime (see UploadClient).

#include "CrashPackage.h"
#include "IErrorReportingClient.h"
#include "UploadClient.h"

#include <memory>
#include <vector>

namespace QorErrorReporting {

class CrashUploadClient : public IErrorReportingClient, public UploadClient {
public:
    // `uploadFullDumps`: whether packages with full dumps may be uploaded.
    CrashUploadClient(bool uploadFullDumps, const TString& configFile);
    ~CrashUploadClient() override;

    void Run() override;
    // Uploads the packages in vector order and logs the summary.
    void UploadNewCrashes(std::vector<std::shared_ptr<CrashPackage>>& packages);
};

} // namespace QorErrorReporting
