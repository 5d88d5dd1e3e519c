// Every record saved, renamed and loaded again in a home directory with accents,
// naming files with accents and keeping such paths inside.

#include "CrashPackageMetadata.h"
#include "LogPackageMetadata.h"
#include "LogsPackage.h"
#include "PackageEncryptionMetadata.h"
#include "PackageUploadProgress.h"
#include "RecordTestSupport.h"
#include "TestPackage.h"

#include <gtest/gtest.h>

using namespace QorErrorReporting;

namespace {

// Puts the data directory below accented folders, one of them with a space in its name, and makes
// that configuration the current one, so that paths the code derives itself are accented as well.
class NonAsciiPaths : public qortest::RecordTest {
protected:
    void SetUp() override
    {
        // Comes first, so that nothing the base sets up can replace the configuration installed at
        // the end.
        RecordTest::SetUp();
        home = dir.path() / "home-é" / "Zoë Ørsted" / "données";
        std::filesystem::create_directories(home);
        // The configuration's data directory is the accented one.
        const std::string yml = configDir / "qorcrashreporter.yml";
        // With parts of 3 bytes, the ten-byte file used below needs four parts: 3, 3, 3 and 1. The
        // minimum is lowered along with the part size.
        qortest::WriteFile(yml, "servercrashupload.data.dir: " + home.string() + "\nservercrashupload.upload_part_size_in_bytes: 3"
                                     "\nservercrashupload.upload_part_size_minimum_in_bytes: 1\n");
        config.Initialize(TPath(yml));
        Singleton<Config>::SetTestInstance(&config);
    }
    TPath In(const std::string& name) const { return TPath((home / name).string()); }

    std::filesystem::path home;
};

// Loads the record from the path it holds itself, so it must have been saved before. Callers
// compare the result with the JSON of the object still in memory.
template <typename Record>
std::string RoundTrip(const Record& record)
{
    return Json::Write(JsonFileSerializedObject::Load<Record>(record.GetFilePath())->ToJson());
}

} // namespace

TEST_F(NonAsciiPaths, EveryRecordRoundTrips)
{
    // Package state file, its data files and its progress record.
    qortest::WriteFile((home / "crâne.enc").string(), "0123456789");
    auto package = std::make_shared<qortest::TestPackage>(u"crâne-ü", PackageType::CrashPackage);
    package->SetFilePath(In("crâne-ü.crash-package.pending"));
    package->Save();
    package->SetDataFilePath(PackageDataFile::EncryptedPackageFile, In("crâne.enc"));
    package->AddUploadResult(UploadResult(DateTime::GetLocalTime(), UploadResultCode::ClientError, u"échec «réseau»"));
    // The progress record takes its package path from the encrypted file's entry, so that entry
    // has to be set before this call.
    const auto progress = package->GetUploadedPartsData();
    progress->SetUploadId(u"téléversement-1");
    // One part of four is done, which is why the loaded package counts as partially uploaded
    // below.
    progress->AddPart(1, u"étiquette");
    package->SetUploadStatus(UploadStatus::Started);
    // The status change renamed the state file from ".pending" to ".started" and left no second
    // one. The names are in byte order, where '-' comes before '.', so "crâne-ü" precedes
    // "crâne.enc".
    EXPECT_EQ(qortest::FileNames(home), (std::vector<std::string>{"crâne-ü.crash-package.started", "crâne-ü.uploaded.parts", "crâne.enc"}));

    const auto loaded = JsonFileSerializedObject::Load<qortest::TestPackage>(In("crâne-ü.crash-package.started"));
    EXPECT_EQ(Json::Write(loaded->ToJson()), Json::Write(package->ToJson()));
    // The JSON comparison alone would pass if saving and loading garbled a name in the same way,
    // so the values are also compared with the literals they began as.
    EXPECT_EQ(loaded->GetPackageName().toStdString(), "crâne-ü");
    EXPECT_EQ(loaded->GetDataFilePath(PackageDataFile::EncryptedPackageFile), In("crâne.enc"));
    EXPECT_EQ(loaded->GetUploadResults().at(0).GetMessage().toStdString(), "échec «réseau»");
    EXPECT_TRUE(loaded->IsPartiallyUploaded());
    // The loaded package has only the path of its progress record, so this reads the accented file
    // from disk.
    const auto loadedProgress = loaded->GetUploadedPartsData();
    EXPECT_EQ(loadedProgress->GetPackagePath(), In("crâne.enc"));
    EXPECT_EQ(loadedProgress->GetUploadId().toStdString(), "téléversement-1");
    EXPECT_EQ(loadedProgress->GetPartNumToTagMap()->at(1).toStdString(), "étiquette");

    // Logs package and both metadata records.
    const auto logs = LogsPackage::CreateLogsPackage(In("journaux-é.zipped-logs-package"), TString::fromStdString((home / "jöurnaux.zip").string()), TUUID::CreateUUID());
    EXPECT_EQ(logs->GetPackageUploadName().toStdString(), "jöurnaux.zip");
    // No Save() is needed here, because CreateLogsPackage has already written the state file.
    EXPECT_EQ(RoundTrip(*logs), Json::Write(logs->ToJson()));

    LogPackageMetadata logsMetadata(LogsType::ReproLogs, u"dossier-№5", u"zoë@exemple.fr", TUUID::CreateUUID(), u"société.example");
    logsMetadata.SetFilePath(In("journaux-é.zipped-logs-package.metadata"));
    logsMetadata.Save();
    EXPECT_EQ(RoundTrip(logsMetadata), Json::Write(logsMetadata.ToJson()));
    // Escaped characters would survive the round trip just as well, so only a look at the written
    // text can tell them from raw bytes.
    EXPECT_NE(Json::Write(logsMetadata.ToJson()).find("zoë@exemple.fr"), std::string::npos) << "raw UTF-8, not escapes";

    CrashPackageMetadata crashMetadata(u"hôte", u"domaine.é", u"qorprotosrv-ß");
    crashMetadata.SetFilePath(In("crâne-ü.crash-package.started.metadata"));
    crashMetadata.Save();
    EXPECT_EQ(RoundTrip(crashMetadata), Json::Write(crashMetadata.ToJson()));

    // Encryption record.
    PackageEncryptionMetadata encryption(u"clé-1", u"AES/GCM/NoPadding", u"RSAES-OAEP", 10, {1, 2}, {3}, {4}, {5}, {6}, {7});
    // The short byte values are mere placeholders: nothing is decrypted here, only saved and read
    // back.
    encryption.SetFilePath(In("crâne.zip.qormeta"));
    encryption.Save();
    EXPECT_EQ(RoundTrip(encryption), Json::Write(encryption.ToJson()));
    // Setting the entry is enough for the package to find and load the record by its accented
    // path.
    loaded->SetDataFilePath(PackageDataFile::QorEncryptionMetadataFile, In("crâne.zip.qormeta"));
    EXPECT_EQ(Json::Write(loaded->GetPackageEncryptionMetadata()->ToJson()), Json::Write(encryption.ToJson()));
}
