#include "CrashUploadClient.h"

#include "Config.h"
#include "Logger.h"
#include "UploadResult.h"
#include "qorcore/CurlException.h"
#include "qorcoredata/DateTime.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/TFormat.h"

#include <map>

namespace QorErrorReporting {

namespace {

// The failure of an attempt on a fresh or resumed upload (told in the event and kept with the
// result: a package is given up only once a fresh upload failed).
void RecordFailure(Package& package, UploadResultCode code, const TString& exceptionText, TError::ErrorInfo&& error,
                   UploadKind kind)
{
    Logger::LogEvent(TLog::Error, u"crashes-upload",
                     {{u"message", u"Crash upload failed."},
                      {u"package-name", package.GetPackageName()},
                      {u"exception", exceptionText},
                      {u"upload", kind == UploadKind::Resumed ? u"resumed" : u"fresh"}},
                     std::move(error));
    package.SetUploadStatus(UploadStatus::PendingRetry,
                            UploadResult(DateTime::GetLocalTime(), code, exceptionText, kind));
}

// The attempt failed on a file of this machine, not on the way to the service. Retry,
// never Pending, without a result: the next run's settling counts a Pending package as
// an attempt it failed to make. A package that had not begun its attempt (everything local
// comes first) and is PendingRetry already needs no save, which a full disk might refuse.
// When even that save fails (the disk is full to its last byte), the package keeps its
// status: Pending (the next run counts it as not tried), or Started once a request went.
void KeepForNextRun(Package& package, const TPath::Exception& e)
{
    Logger::Log(TLog::Warn, TFormat(u"Package '%1' is not sent in this run: a file in '%2' could not be written or "
                                    u"read. This is no upload attempt; the package is tried again on the next run. "
                                    u"Error message: '%3'",
                                    package.GetPackageName(), TPath(e.FailedPathText()).Parent().NativeString(),
                                    e.CollateMessagesForLog()));
    if (package.GetUploadStatus() == UploadStatus::PendingRetry)
        return;
    try {
        package.SetUploadStatus(UploadStatus::PendingRetry);
    } catch (const QorvaneException& again) {
        Logger::Log(TLog::Warn, TFormat(u"Package '%1' keeps the status of its attempt: %2", package.GetPackageName(),
                                        again.CollateMessagesForLog()));
    }
}

} // namespace

CrashUploadClient::CrashUploadClient(bool uploadFullDumps, const TString& configFile)
    : UploadClient(configFile, DataDirectoryUse::Exclusive)
{
    m_packageManager->SetUploadFullDumps(uploadFullDumps);
}

CrashUploadClient::~CrashUploadClient() = default;

void CrashUploadClient::Run()
{
    Logger::Log(TLog::Info, u"Checking for crashes that need uploading...");
    std::vector<std::shared_ptr<CrashPackage>> packages = m_packageManager->GetPackagesPendingUpload();
    Logger::Log(TLog::Info, TFormat(u"Checking for crashes that need uploading: Found '%1' package(s) to upload.",
                                    packages.size()));
    if (!packages.empty())
        UploadNewCrashes(packages);
}

void CrashUploadClient::UploadNewCrashes(std::vector<std::shared_ptr<CrashPackage>>& packages)
{
    int succeeded = 0;
    int failed = 0;
    for (const std::shared_ptr<CrashPackage>& package : packages) {
        try {
            Upload(*package);
            ++succeeded;
            continue;
        } catch (const CurlException& e) {
            RecordFailure(*package, UploadResultCode::NetworkError, e.CollateMessagesForLog(),
                          TError::ErrorInfo(QorErrorsError::UploadNewCrashes_CurlException_0x8B44F1EC(),
                                            TError::ErrorSource::Application, 2),
                          LastUploadKind());
        } catch (const QorvaneException& e) {
            const auto* local = dynamic_cast<const TPath::Exception*>(&e);
            if (local && local->SystemError() != 0)
                KeepForNextRun(*package, *local);
            else
                RecordFailure(*package, UploadResultCode::ClientError, e.CollateMessagesForLog(),
                              TError::ErrorInfo(e.GetErrorInfo()), LastUploadKind());
        } catch (const Json::TypeError& e) {
            // A record of this package that cannot be read fails this package only.
            RecordFailure(*package, UploadResultCode::ClientError, TString::fromUtf8(e.what()),
                          TError::ErrorInfo(QorErrorsError::MalformedRecord_0x7B3E9C05(),
                                            TError::ErrorSource::Application, 2),
                          LastUploadKind());
        }
        ++failed;
    }
    Logger::Log(TLog::Info, TFormat(u"Upload Result Summary: Successfully uploaded '%1' crash package(s). Failed to "
                                    u"upload '%2' crash package(s). Upload Endpoint: '%3'. ",
                                    succeeded, failed, Config::GetInstance()->CrashUploadUrl().ToRedactedString()));
}

} // namespace QorErrorReporting
