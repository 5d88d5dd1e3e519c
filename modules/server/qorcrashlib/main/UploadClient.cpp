#include "UploadClient.h"

#include "Config.h"
#include "Filesystem.h"
#include "HttpRequestor.h"
#include "Logger.h"
#include "PackageUploadProgress.h"
#include "TestController.h"
#include "UploadAttempts.h"
#include "UploadResult.h"
#include "qorcore/TLockFile.h"
#include "qorcoredata/DateTime.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorsys/TFormat.h"

namespace QorErrorReporting {

namespace {

// The customer identifier of the upload addresses: supplied by no component of this
// program, so it is sent empty.
const TString s_customerId;

// Not the log directory's lock name: a configuration may name one directory for both,
// and this process must then hold both locks.
const TString s_dataDirectoryLockName = u"qorcrashreporter-data.lock";

// Whether `file` is one the package made for its upload (its encrypted copy, or a crash
// package's zip), not a user's zip of logs.
bool IsMadeByThePackage(const Package& package, const TPath& file)
{
    const auto names = [&](PackageDataFile kind) {
        return package.IsDataFileSet(kind) && package.GetDataFilePath(kind) == file;
    };
    return names(PackageDataFile::EncryptedPackageFile) ||
           (package.GetPackageType() == PackageType::CrashPackage && names(PackageDataFile::ZippedPackageFile));
}

} // namespace

UploadClient::UploadClient(const TString& configFile, DataDirectoryUse use)
{
    Config* config = Config::GetInstance();
    config->Initialize(TPath(configFile));
    // An address no run could use is the configuration's fault, not a failed delivery: it
    // stops the run before any package is looked at.
    config->CheckAddresses();
    // Made now, from the configuration just loaded, in every run: it applies the proxy
    // and logs the warning when certificate validation is off, even for a run that
    // then sends nothing.
    HttpRequestor::GetInstance();

    const TString testController = config->TestControllerName();
    if (!testController.isEmpty())
        TestController(testController).AwaitInstructionFromTest();

    m_packageManager = std::make_unique<PackageManager>(config->CrashDumpDirectories(), config->DataDirectory());
    m_packageUploader = std::make_unique<PackageUploader>(config->CrashUploadUrl(), s_customerId);

    if (FeatureFlags::IsOn(kDisableClientSideEncryptionFlag)) {
        Logger::Log(TLog::Detail, u"FeatureFlag to disable additional client side encryption is set: will skip "
                                  u"downloading the RSA key");
    } else {
        Logger::Log(TLog::Info, u"Downloading Qorvane Public RSA Key for package encryption...");
        auto [keyId, key] = m_packageUploader->DownloadQorvaneIssueReportingEncryptionPublicKey();
        Logger::Log(TLog::Info, TFormat(u"Qorvane Public RSA Key successfully downloaded. Key ID = '%1'", keyId));
        m_packageEncrypter = std::make_unique<PackageEncrypter>(keyId, key);
    }

    // Last of the set-up (the manager has made the data directory when it was missing)
    // and before any package is looked at.
    if (use == DataDirectoryUse::Exclusive)
        m_dataDirectoryLock = std::make_unique<TLockFile>(config->DataDirectory() / TPath(s_dataDirectoryLockName));
}

UploadClient::~UploadClient() = default;

void UploadClient::Upload(Package& package)
{
    Logger::Log(TLog::Info, TFormat(u"Starting upload for package '%1'.  Attempt count = '%2'", package.ToString(),
                                    package.GetUploadResults().size()));
    // Everything of this machine is made, saved and read back before the attempt begins: a
    // local failure (a full disk, a file gone, a record that cannot be read now) leaves the
    // package as it was, never Started, and costs it nothing (UploadAttempts). A new package
    // waits as a retry (with no result: nothing is tried yet) from the start.
    if (package.GetUploadStatus() == UploadStatus::Pending)
        package.SetUploadStatus(UploadStatus::PendingRetry);
    PrepareUpload(package);
    // The attempt begins here: the first request to the service is about to go.
    UploadAttempts::Begin(package, package.IsPartiallyUploaded() ? UploadKind::Resumed : UploadKind::Fresh);
    for (bool restarted = false;; restarted = true) {
        try {
            m_packageUploader->UploadPackage(package, m_metadata);
            break;
        } catch (const PackageUploader::UploadGone&) {
            // The service lost what the attempt went on with (an earlier run's upload, which
            // its store has since aborted): nothing of this attempt failed yet. Once only: a
            // new upload that is gone at once is a failure like any other.
            if (restarted)
                throw;
            Logger::Log(TLog::Info, TFormat(u"Package '%1' is sent with a new upload in this run; that costs no "
                                            u"attempt.",
                                            package.GetPackageName()));
            PrepareUpload(package);
            UploadAttempts::BeganAnew(package);
        }
    }

    UploadAttempts::Succeeded(package);
    if (!Config::GetInstance()->PreserveUploadedPackages() && package.GetPackageType() == PackageType::CrashPackage)
        m_packageManager->CleanupPackage(package);
}

TString UploadClient::WhyNotToResume(Package& package, bool& fileChanged) const
{
    fileChanged = false;
    const std::shared_ptr<PackageUploadProgress> progress = package.GetUploadedPartsData();
    // An upload begun in parts smaller than the store takes (by an earlier version, or under a
    // lower least part size) can never be completed. One part alone is the last, which may be
    // of any size.
    const std::uint32_t least = Config::GetInstance()->UploadPartSizeMinimum();
    if (progress->GetPartCount() > 1 && progress->GetPartSize() < least)
        return TFormat(u"its upload was begun in parts of %1 bytes, fewer than the %2 bytes the store takes for every "
                       u"part but the last; a new upload is started",
                       progress->GetPartSize(), least);
    // The parts sent were cut from a file of the recorded size: one that changed since would
    // join into something the service cannot take. With every part sent, no byte is needed.
    if (progress->HasEveryPart())
        return {};
    const std::uint64_t size = Filesystem::GetInstance()->FileSize(progress->GetPackagePath());
    fileChanged = size != progress->GetPackageFileSize();
    if (fileChanged)
        return TFormat(u"its upload file '%1' holds %2 bytes, but its upload was begun for %3 bytes; a new upload is "
                       u"started with the package's files made again",
                       progress->GetPackagePath().NativeString(), size, progress->GetPackageFileSize());
    return {};
}

void UploadClient::PrepareUpload(Package& package)
{
    // What an earlier attempt left is settled first (a record that cannot be read, a zip or
    // encrypted copy gone), so that this one redoes the work instead of failing on it.
    package.SettleDerivedFiles();
    if (package.IsPartiallyUploaded()) {
        bool fileChanged = false;
        const TString why = WhyNotToResume(package, fileChanged);
        if (!why.isEmpty()) {
            const TPath uploadFile = package.GetUploadedPartsData()->GetPackagePath();
            package.ForgetUploadProgress(why);
            // A file the package made (not a user's zip) that changed is made again.
            if (fileChanged && IsMadeByThePackage(package, uploadFile)) {
                TString deleted;
                Package::TryDeleteOwnFile(uploadFile, deleted);
            }
            package.SettleDerivedFiles();
        }
    }
    m_metadata.reset();
    if (!package.IsPartiallyUploaded()) {
        // A zip alone serves while encryption is off; an encrypted copy serves either way.
        if (!package.IsEncrypted()) {
            if (!package.IsZipped())
                m_packageManager->ZipPackage(package);
            if (m_packageEncrypter && !FeatureFlags::IsOn(kDisableClientSideEncryptionFlag))
                m_packageEncrypter->EncryptPackage(package);
        }
        // Sent with the request for an upload identifier, and made (the encryption record read
        // back) now: a record that cannot be read is no failure of the service's.
        package.GetPackageMetadata();
        m_metadata = m_packageUploader->GenerateUploadMetadata(package);
    }
    // The record of the upload's progress, for the file this upload sends.
    package.GetUploadedPartsData();
}

} // namespace QorErrorReporting
