#pragma once
// What both upload clients share: the set-up of a run (configuration, the optional test
// pause, package manager, uploader, and unless client-side encryption is off the
// service's public key and the encrypter) and the upload of one package (status, zip,
// encryption, upload, result record, clean-up).
//
// All set-up happens in the constructor, before any package is looked at, so a failed
// key download or test pause changes no package state.

#include "Package.h"
#include "PackageEncrypter.h"
#include "PackageManager.h"
#include "PackageUploader.h"
#include "qorsys/TString.h"

#include <memory>

namespace QorErrorReporting {

class UploadClient {
public:
    // `configFile`: the configuration file's path (empty: the default file). Throws
    // whatever a set-up step throws.
    explicit UploadClient(const TString& configFile);
    virtual ~UploadClient();
    UploadClient(const UploadClient&) = delete;
    UploadClient& operator=(const UploadClient&) = delete;

    // Uploads one package and records its success. Catches nothing: a failure leaves
    // the package Started without a new result, for the caller to record.
    void Upload(Package& package);

protected:
    // Released in reverse order: uploader, encrypter, package manager.
    std::unique_ptr<PackageManager> m_packageManager;
    // Absent when client-side encryption is switched off.
    std::unique_ptr<PackageEncrypter> m_packageEncrypter;
    std::unique_ptr<PackageUploader> m_packageUploader;
};

} // namespace QorErrorReporting
