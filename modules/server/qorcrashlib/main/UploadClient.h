#pragma once
// What both upload clients share: the set-up of a run (configuration, the optional test
// pause, package manager, uploader, and unless client-side encryption is off the
// service's public key and the encrypter) and the upload of one package (status, zip,
// encryption, upload, result record, clean-up).
//
// All set-up happens in the constructor, before any package is looked at, so a failed
// key download or test pause changes no package state. A client that keeps the data
// directory to itself locks it ("qorcrashreporter-data.lock" there) at the end of its
// set-up, before any package is looked at, and holds the lock until everything else is
// released: another run with the same data directory, whatever its log directory, then
// fails with the lock's TPath::Exception ("TLockFile: ...") and touches no package.

#include "Package.h"
#include "PackageEncrypter.h"
#include "PackageManager.h"
#include "PackageUploader.h"
#include "qorsys/TString.h"

#include <memory>
#include <optional>

class TLockFile;

namespace QorErrorReporting {

class UploadClient {
public:
    // Exclusive: the run scans, settles and deletes packages of the data directory, which
    // no other run may do at the same time. Shared: the run keeps to files of its own.
    enum class DataDirectoryUse { Shared, Exclusive };

    // `configFile`: the configuration file's path (empty: the default file). Throws
    // whatever a set-up step throws.
    explicit UploadClient(const TString& configFile, DataDirectoryUse use = DataDirectoryUse::Shared);
    virtual ~UploadClient();
    UploadClient(const UploadClient&) = delete;
    UploadClient& operator=(const UploadClient&) = delete;

    // Uploads one package and records its success. Its zip, encrypted copy, metadata and
    // progress records are made and saved first; the package is marked Started only then,
    // as the first request to the service is about to go (UploadAttempts::Begin). An upload
    // the service no longer has (PackageUploader::UploadGone) is begun anew, once, in the same
    // attempt. Catches nothing else: a failure before Started leaves the package's status as
    // it was, a failure after it leaves the package Started without a new result, for the
    // caller to record (UploadAttempts::Failed).
    void Upload(Package& package);


private:
    // Makes, saves and reads back what the upload needs on this machine (see Upload). An
    // upload that cannot go on as recorded (WhyNotToResume) is forgotten first.
    void PrepareUpload(Package& package);
    // Why the upload the package's progress record names is not to be resumed (empty when it
    // is): it was begun in parts smaller than the store takes, or its file changed size
    // (`fileChanged`), which a local failure would otherwise leave so for good.
    TString WhyNotToResume(Package& package, bool& fileChanged) const;

    // Declared first, so released last.
    std::unique_ptr<TLockFile> m_dataDirectoryLock;
    // The metadata document of the upload PrepareUpload made ready; none for one resumed.
    std::optional<TString> m_metadata;

protected:
    // Released in reverse order: uploader, encrypter, package manager.
    std::unique_ptr<PackageManager> m_packageManager;
    // Absent when client-side encryption is switched off.
    std::unique_ptr<PackageEncrypter> m_packageEncrypter;
    std::unique_ptr<PackageUploader> m_packageUploader;
};

} // namespace QorErrorReporting
