// The package encrypter: the files it writes, the record, and that the service side can
// reverse all of it with its private key alone (python3-cryptography, not our code).

#include "PackageEncrypter.h"
#include "PackageEncryptionMetadata.h"
#include "RecordTestSupport.h"
#include "UploadTestSupport.h"
#include "testsupport/ExpectThrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace QorErrorReporting;
using qortest::UploadTestPackage;

namespace {

// Keeps the order in which the object holds its members, so comparing the result checks the order
// of the keys as well as their names.
std::vector<std::string> Keys(const Json::Value& object)
{
    std::vector<std::string> keys;
    for (const auto& member : Json::GetObject(object))
        keys.push_back(member.first);
    return keys;
}

class PackageEncrypterTest : public qortest::RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        UseConfig(4096);
    }

    // A saved package whose zip (random bytes, `size` of them) is recorded.
    std::shared_ptr<UploadTestPackage> ZippedPackage(bool withMetadata, std::size_t size = 300000,
                                                     const std::string& zipName = "worker.package.zip")
    {
        auto package = std::make_shared<UploadTestPackage>(u"worker.4242", PackageType::CrashPackage, withMetadata);
        package->SetFilePath(PathOf("worker.4242.crash-package.started"));
        package->Save();
        // The generator's seed is fixed, so the bytes look random but are the same in every run,
        // and a failure can be repeated.
        std::string bytes(size, '\0');
        std::mt19937 random(7);
        std::generate(bytes.begin(), bytes.end(), [&] { return char(random()); });
        // The zip lies outside the directory of the state file, so a listing of that directory
        // shows just the state file and what the encrypter wrote.
        qortest::WriteFile(zips / zipName, bytes);
        package->SetDataFilePath(PackageDataFile::ZippedPackageFile, TPath(zips / zipName));
        return package;
    }

    // The encrypter names its output files after this id, not after the package name.
    std::string LocalId(const Package& package) const { return TString(package.GetLocalPackageId()).toStdString(); }

    // A save ends with a rename onto the state file's path, so counting those renames counts the
    // saves. It looks at the path the package has now: renames onto a name it had under another
    // status are not included.
    std::size_t StateFileSaves(const Package& package) const
    {
        return std::size_t(std::count(fs.renamedTo.begin(), fs.renamedTo.end(), package.GetFilePath()));
    }

    // Separate directories keep the zips and keys out of the listings of the package directory.
    qortest::TempDir zips;
    qortest::TempDir keys;
    // Must stay below `keys`: members are initialised in the order of their declaration, and this
    // one is built from that directory.
    qortest::RsaKeyFiles rsa{keys};
};

} // namespace

TEST_F(PackageEncrypterTest, TheServiceReversesItWithItsPrivateKey)
{
    auto package = ZippedPackage(true);
    PackageEncrypter encrypter(u"key-7", rsa.DownloadedForm());
    // Setting up the package has saved the state file already, so only the difference says what
    // EncryptPackage did.
    const std::size_t savesBefore = StateFileSaves(*package);
    encrypter.EncryptPackage(*package);
    EXPECT_EQ(StateFileSaves(*package) - savesBefore, 1u) << "both entries in one save, once both files are in place";

    const std::string id = LocalId(*package);
    // The names join the local id, the zip's last extension and a suffix: "worker.package.zip"
    // gives "<id>.zip.enc" and "<id>.zip.qormeta", without the "worker.package" part.
    const std::string encrypted = dir / (id + ".zip.enc"), record = dir / (id + ".zip.qormeta");
    EXPECT_EQ(package->GetDataFilePath(PackageDataFile::EncryptedPackageFile), TPath(encrypted));
    EXPECT_EQ(package->GetDataFilePath(PackageDataFile::QorEncryptionMetadataFile), TPath(record));
    EXPECT_TRUE(package->IsEncrypted());
    // GCM adds no padding, so the encrypted file is exactly as long as the zip. The tag is kept in
    // the record, not appended to the file.
    EXPECT_EQ(std::filesystem::file_size(encrypted), 300000u);
    EXPECT_TRUE(std::filesystem::exists(zips / "worker.package.zip")) << "the zip stays";

    const Json::Value json = Json::Parse(qortest::ReadFile(record));
    // Ten members, because this package has metadata: the last three hold it in encrypted form
    // with its own IV and tag.
    EXPECT_EQ(Keys(json), (std::vector<std::string>{"enc-key-id", "enc-cek-alg", "enc-wrap-alg",
                                                    "enc-unencrypted-content-length", "enc-key", "enc-iv", "enc-tag",
                                                    "client-custom-data", "client-custom-data-iv",
                                                    "client-custom-data-tag"}));
    EXPECT_EQ(json["enc-key-id"], "key-7");
    EXPECT_EQ(json["enc-cek-alg"], "AES/GCM/NoPadding");
    EXPECT_EQ(json["enc-wrap-alg"], "RSAES-OAEP");
    EXPECT_EQ(json["enc-unencrypted-content-length"], 300000);

    // Works from the two files and the private key alone. It writes the decrypted zip to the last
    // path and returns the decrypted custom data.
    const std::string customData = qortest::DecryptPackage(keys, rsa.privatePem, record, encrypted, zips / "decrypted");
    // EXPECT_TRUE keeps a failure short, where EXPECT_EQ would print both strings of 300000 bytes.
    EXPECT_TRUE(qortest::ReadFile(zips / "decrypted") == qortest::ReadFile(zips / "worker.package.zip"));
    // The custom data is the package's metadata as JSON, and it has to come back byte for byte.
    EXPECT_EQ(customData, Json::Write(package->GetPackageMetadata()->ToJson()));
}

// Every call draws new secrets and writes them under names no earlier call of the package
// used, so that an encrypted copy is never paired with another call's record; the package
// records the new pair and the earlier one goes.
TEST_F(PackageEncrypterTest, EveryAttemptDrawsNewSecretsUnderNewNames)
{
    auto package = ZippedPackage(false, 1000, "logs.tar");
    PackageEncrypter encrypter(u"key-7", rsa.DownloadedForm());
    const std::string id = LocalId(*package);
    // Another extension is carried into the names.
    const std::string encrypted = dir / (id + ".tar.enc"), record = dir / (id + ".tar.qormeta");

    encrypter.EncryptPackage(*package);
    // The first record and the first encrypted file are read now, because the second call deletes
    // both.
    const Json::Value first = Json::Parse(qortest::ReadFile(record));
    const std::string firstCipher = qortest::ReadFile(encrypted);
    // Without metadata: seven pairs, although the metadata IV was drawn.
    EXPECT_EQ(Keys(first).size(), 7u);

    encrypter.EncryptPackage(*package);
    // The second call puts a number before the extension: "<id>.tar.enc" is followed by
    // "<id>.2.tar.enc", and the record's name changes in step.
    const std::string encryptedAgain = dir / (id + ".2.tar.enc"), recordAgain = dir / (id + ".2.tar.qormeta");
    EXPECT_EQ(package->GetDataFilePath(PackageDataFile::EncryptedPackageFile), TPath(encryptedAgain));
    EXPECT_EQ(package->GetDataFilePath(PackageDataFile::QorEncryptionMetadataFile), TPath(recordAgain));
    const Json::Value second = Json::Parse(qortest::ReadFile(recordAgain));
    // The zip is the same in both calls, so a difference can come only from what each call drew
    // for itself.
    for (const char* key : {"enc-key", "enc-iv", "enc-tag"})
        EXPECT_NE(first[key], second[key]) << key;
    EXPECT_NE(qortest::ReadFile(encryptedAgain), firstCipher);
    // The new pair must decrypt together. The custom data is empty because this package has no
    // metadata.
    EXPECT_EQ(qortest::DecryptPackage(keys, rsa.privatePem, recordAgain, encryptedAgain, zips / "decrypted"), "");
    EXPECT_TRUE(qortest::ReadFile(zips / "decrypted") == qortest::ReadFile(zips / "logs.tar"));
    // The first pair is gone, and the state file appears once, under its unchanged name.
    EXPECT_EQ(qortest::FileNames(dir.path()), (std::vector<std::string>{id + ".2.tar.enc", id + ".2.tar.qormeta",
                                                                        "worker.4242.crash-package.started"}));
}

TEST_F(PackageEncrypterTest, FailuresLeaveWhatTheyReached)
{
    // No zip recorded: nothing is written.
    auto unzipped = std::make_shared<UploadTestPackage>(u"bare", PackageType::CrashPackage, false);
    unzipped->SetFilePath(PathOf("bare.crash-package.started"));
    unzipped->Save();
    PackageEncrypter encrypter(u"key-7", rsa.DownloadedForm());
    // The missing entry must be noticed before any output is created, which the listing below
    // confirms: only the state file saved above is there.
    const auto e = qortest::ExpectThrown<QorvaneException>([&] { encrypter.EncryptPackage(*unzipped); });
    EXPECT_EQ(e.GetMessage().toStdString(), "Data file path 'zipped-package-file' is not set on package 'bare'");
    EXPECT_EQ(qortest::FileNames(dir.path()), std::vector<std::string>{"bare.crash-package.started"});

    // A key that is no public key is refused before any package is touched.
    std::vector<unsigned char> notAKey{'n', 'o', 0};
    // The constructor alone has to throw, since no package is passed here. A bad key therefore
    // shows up before any zip is read.
    const auto wrap = qortest::ExpectThrown<QorvaneException>([&] { PackageEncrypter(u"key-7", notAKey); });
    // The OpenSSL function looks for a PEM public key block, and the two letters given as the key
    // contain none.
    EXPECT_EQ(wrap.GetMessage().toStdString(), "Call to PEM_read_bio_RSA_PUBKEY failed!");
}
