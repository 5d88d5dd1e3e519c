#include "PackageEncrypter.h"

#include "Config.h"
#include "Crypto.h"
#include "Filesystem.h"
#include "Logger.h"
#include "PackageEncryptionMetadata.h"
#include "qorsys/TFormat.h"

#include <string>

namespace QorErrorReporting {

namespace {

const TString s_cipher = u"AES/GCM/NoPadding";
const TString s_transportAlgorithm = u"RSAES-OAEP";

constexpr int kContentKeyBytes = 32;
constexpr int kIvBytes = 12;
constexpr int kTagBytes = 16;

const std::vector<PackageDataFile> s_batch = {PackageDataFile::EncryptedPackageFile,
                                              PackageDataFile::QorEncryptionMetadataFile};

} // namespace

PackageEncrypter::PackageEncrypter(const TString& keyId, const Bytes& publicKey)
    : m_keyId(keyId), m_publicKey(publicKey)
{
    // A key that cannot wrap is refused now, while the run touches no package: found
    // only at a package's wrap, it would cost every pending package an attempt on every
    // run until all are given up.
    Crypto::GetInstance()->RsaEncrypt(m_publicKey, Bytes(kContentKeyBytes));
}

TPath PackageEncrypter::GetEncryptedPackagePath(const TPath& zipPath, const Package& package, int generation)
{
    return package.DerivedFilePath(Config::GetInstance()->DataDirectory(), PackageDataFile::EncryptedPackageFile,
                                   generation, zipPath.Extension());
}

TPath PackageEncrypter::GetQorMetaPath(const TPath& zipPath, const Package& package, int generation)
{
    return package.DerivedFilePath(Config::GetInstance()->DataDirectory(), PackageDataFile::QorEncryptionMetadataFile,
                                   generation, zipPath.Extension());
}

std::tuple<PackageEncrypter::Bytes, PackageEncrypter::Bytes>
PackageEncrypter::EncryptPackageMetaData(const Bytes& key, const Bytes& iv, std::shared_ptr<PackageMetadata> metadata)
{
    Logger::Log(TLog::Detail, u"Encrypting package metadata");
    const std::string text = Json::Write(metadata->ToJson());
    const Bytes plainText(text.begin(), text.end());
    return Crypto::GetInstance()->AesGcmEncrypt(plainText, key, iv, kTagBytes);
}

void PackageEncrypter::EncryptPackage(Package& package)
{
    const TPath zipPath = package.GetDataFilePath(PackageDataFile::ZippedPackageFile);
    const std::uint64_t zipSize = Filesystem::GetInstance()->FileSize(zipPath);
    const int generation = package.NextDerivedFilesGeneration(PackageDataFile::EncryptedPackageFile);
    const TPath encryptedPath = GetEncryptedPackagePath(zipPath, package, generation);
    const TPath recordPath = GetQorMetaPath(zipPath, package, generation);

    Logger::Log(TLog::Info, TFormat(u"Encrypting zip file '%1' to file '%2' for package Id '%3'.",
                                    zipPath.NativeString(), encryptedPath.NativeString(), package.GetPackageName()));
    Logger::Log(TLog::Detail, u"Generating symmetric key and IV");
    Crypto* crypto = Crypto::GetInstance();
    const Bytes contentKey = crypto->GetRandomBytes(kContentKeyBytes);
    const Bytes packageIv = crypto->GetRandomBytes(kIvBytes);

    // What a run stopped while making this batch left goes first; the names are of a
    // generation no recorded file has, so the files the package names stay as they are
    // until both new ones are in place.
    TString deleted;
    package.RemoveUnrecordedDerivedFiles(s_batch, deleted);
    Logger::Log(TLog::Detail, TFormat(u"Encrypting package file '%1'", zipPath.NativeString()));
    const Bytes packageTag = crypto->AesGcmEncrypt(zipPath, encryptedPath, contentKey, packageIv, kTagBytes);

    const Bytes metadataIv = crypto->GetRandomBytes(kIvBytes);
    Bytes customData;
    Bytes customDataTag;
    if (const std::shared_ptr<PackageMetadata> metadata = package.GetPackageMetadata())
        std::tie(customData, customDataTag) = EncryptPackageMetaData(contentKey, metadataIv, metadata);

    Logger::Log(TLog::Detail, u"Encrypting symmetric key with Qorvane public key");
    const Bytes wrappedKey = crypto->RsaEncrypt(m_publicKey, contentKey);

    PackageEncryptionMetadata record(m_keyId, s_cipher, s_transportAlgorithm, zipSize, wrappedKey, packageIv,
                                     packageTag, customData, metadataIv, customDataTag);
    record.SetFilePath(recordPath);
    record.Save();
    // Both at once, once both are in place: never a copy beside another call's record.
    package.RecordDerivedFiles(
        generation, {{PackageDataFile::EncryptedPackageFile, encryptedPath}, {PackageDataFile::QorEncryptionMetadataFile, recordPath}},
        {});

    Logger::Log(TLog::Info, TFormat(u"Successfully encrypted zip file '%1' to file '%2' for package Id '%3' using a "
                                    u"generated and encrypted symmetric key\n.",
                                    zipPath.NativeString(), encryptedPath.NativeString(), package.GetPackageName()));
}

} // namespace QorErrorReporting
