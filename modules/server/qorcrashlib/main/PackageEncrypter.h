#pragma once
// Encrypts a zipped package before upload with a hybrid scheme: a fresh 32-byte
// content key encrypts the zip (AES-256-GCM) into "<local id>.<zip ext>.enc" and the
// package's metadata record under a second IV; the key is wrapped with RSA-OAEP under
// the collection service's public key. What the service needs to reverse this goes into
// the encryption record "<local id>.<zip ext>.qormeta"; both files lie in the data
// directory and are recorded in the package.
//
// What a caller may rely on: every call draws new keys and IVs; the file names of one
// package are the same on every attempt; the zip is left in place; the encrypted file
// only ever appears complete (Crypto writes it under a temporary name).

#include "Package.h"
#include "PackageMetadata.h"
#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <memory>
#include <tuple>
#include <vector>

namespace QorErrorReporting {

class PackageEncrypter {
public:
    using Bytes = std::vector<unsigned char>;

    // The service key's identifier and its PEM text (SubjectPublicKeyInfo), as downloaded.
    PackageEncrypter(const TString& keyId, const Bytes& publicKey);

    // Encrypts the package's zip and its metadata record, saves the encryption record
    // and records both new files in the package. Failures pass to the caller.
    void EncryptPackage(Package& package);

    // (cipher text, tag) of the metadata record's compact JSON text.
    static std::tuple<Bytes, Bytes> EncryptPackageMetaData(const Bytes& key, const Bytes& iv,
                                                          std::shared_ptr<PackageMetadata> metadata);
    static TPath GetEncryptedPackagePath(const TPath& zipPath, const Package& package);
    static TPath GetQorMetaPath(const TPath& zipPath, const Package& package);

private:
    TString m_keyId;
    Bytes m_publicKey;
};

} // namespace QorErrorReporting
