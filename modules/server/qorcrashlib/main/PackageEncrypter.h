#pragma once
// Encrypts a zipped package before upload with a hybrid scheme: a fresh 32-byte
// content key encrypts the zip (AES-256-GCM) into "<local id>.<zip ext>.enc" and the
// package's metadata record under a second IV; the key is wrapped with RSA-OAEP under
// the collection service's public key. What the service needs to reverse this goes into
// the encryption record "<local id>.<zip ext>.qormeta"; both files lie in the data
// directory and are recorded in the package together, once both are in place.
//
// What a caller may rely on: every call draws new keys and IVs and writes under names no
// earlier call for the package used (from its second encryption on, the local id is
// followed by the generation: "<local id>.<n>.<zip ext>.enc"), so an encrypted copy and the
// record that decrypts it are always of one call; the zip is left in place; each file only
// ever appears complete (written under a temporary name).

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

    // Encrypts the package's zip and its metadata record as a new batch of its derived
    // files (see Package): writes the encrypted copy, saves the encryption record, then
    // records both in the package in one save. Failures pass to the caller; the package
    // then records neither.
    void EncryptPackage(Package& package);

    // (cipher text, tag) of the metadata record's compact JSON text.
    static std::tuple<Bytes, Bytes> EncryptPackageMetaData(const Bytes& key, const Bytes& iv,
                                                          std::shared_ptr<PackageMetadata> metadata);
    // The names of the files of the package's batch `generation` made of `zipPath`
    // (Package::DerivedFilePath, which makes every derived name).
    static TPath GetEncryptedPackagePath(const TPath& zipPath, const Package& package, int generation = 1);
    static TPath GetQorMetaPath(const TPath& zipPath, const Package& package, int generation = 1);

private:
    TString m_keyId;
    Bytes m_publicKey;
};

} // namespace QorErrorReporting
