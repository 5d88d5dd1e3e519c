/*
 * Sends the pending crash packages one by one, so that a package whose upload fails does not keep
 * the later ones from their turn. Run gets the list from the package manager and passes a
 * non-empty one to UploadNewCrashes, which counts each outcome. An exception of a type not caught
 * there leaves the loop, and the summary is then not logged.
 */
#include "CrashUploadClient.h"

#include "Config.h"
#include "Logger.h"
#include "UploadAttempts.h"
#include "qorsys/TFormat.h"

namespace QorErrorReporting {

CrashUploadClient::CrashUploadClient(bool uploadFullDumps, const TString& configFile)
    : UploadClient(configFile, DataDirectoryUse::Exclusive)
{
    // The base class is constructed first, so the inherited m_packageManager can be used here.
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
            // Jumps over the failure count that both handlers run into: of three packages with one
            // throwing, the summary gives 2 and 1.
            continue;
        } catch (const QorvaneException&) {
            UploadAttempts::Failed(*package, std::current_exception());
        } catch (const Json::TypeError&) {
            // A record of this package that cannot be read fails this package only.
            UploadAttempts::Failed(*package, std::current_exception());
        }
        ++failed;
    }
    Logger::Log(TLog::Info, TFormat(u"Upload Result Summary: Successfully uploaded '%1' crash package(s). Failed to "
                                    u"upload '%2' crash package(s). Upload Endpoint: '%3'. ",
                                    succeeded, failed, Config::GetInstance()->CrashUploadUrl().ToRedactedString()));
}

} // namespace QorErrorReporting
