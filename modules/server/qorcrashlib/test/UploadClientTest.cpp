// The upload clients: the upload of one package, how the crash client records each
// failure and goes on, the logs client's checks and clean-up, and the run's set-up.

#include "Config.h"
#include "CrashPackage.h"
#include "CrashUploadClient.h"
#include "ErrorReportingClientFactory.h"
#include "HttpRequestor.h"
#include "LogsUploadClient.h"
#include "PackageUploadProgress.h"
#include "RecordTestSupport.h"
#include "UploadAttempts.h"
#include "UploadTestSupport.h"
#include "qorcore/CurlException.h"
#include "testsupport/CollectionServicePeer.h"
#include "testsupport/ExpectThrown.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/CapturedOutput.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace QorErrorReporting;
using qortest::UploadTestPackage;
using nlohmann::json;

namespace {

// An address where nothing listens.
const std::string kNowhere = "https://127.0.0.1:9";

// `bytes` random bytes, the same for the same seed.
std::string RandomBytes(std::size_t bytes, unsigned seed)
{
    std::string content(bytes, '\0');
    std::mt19937 random{seed};
    std::generate(content.begin(), content.end(), [&] { return char(random()); });
    return content;
}

// While it lives, no file of this process may grow past `bytes`: a write beyond fails with
// EFBIG, as a file system that has no room left refuses one (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : m_signal(std::signal(SIGXFSZ, SIG_IGN))
    {
        ::getrlimit(RLIMIT_FSIZE, &m_before);
        rlimit limited = m_before;
        limited.rlim_cur = std::min(bytes, m_before.rlim_max);
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_signal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_before{};
    void (*m_signal)(int);
};

class UploadClientTest : public qortest::RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        env.UnsetProxies();
        env.Unset("qorcrashreporter_upload_endpoint");
        env.Unset("qorcrashreporter_rsa_endpoint");
        TNetworkAccessManager::SetCustomProxy(nullptr);
        std::filesystem::create_directories(work / "dumps");
    }
    void TearDown() override
    {
        Singleton<HttpRequestor>::SetTestInstance(nullptr);
        RecordTest::TearDown();
    }

    void StartService()
    {
        service = std::make_unique<qortest::CollectionServicePeer>(work / "svc");
        env.Set("SSL_CERT_FILE", service->CaFile());
    }

    // Writes the configuration file, loads it and returns its path (for the clients).
    TString Configure(const std::string& endpoint, const std::string& settings = "")
    {
        configFile = work / ("config" + std::to_string(++configs) + ".yml");
        const std::string keyUrl = service ? service->KeyUrl() : endpoint + "/crash/key";
        qortest::WriteFile(configFile, "servercrashupload.data.dir: " + dir.str() + "\nservercrashupload.dump.dirs: " +
                                           work / "dumps" + "\nservercrashupload.upload_endpoint: " + endpoint +
                                           "\nservercrashupload.rsa_endpoint: " + keyUrl +
                                           "\nservercrashupload.upload_part_size_in_bytes: 4096"
                                           "\nservercrashupload.upload_part_size_minimum_in_bytes: 1\n" +
                                           settings);
        config.Initialize(TPath(configFile));
        Singleton<Config>::SetTestInstance(&config);
        requestor = std::make_unique<HttpRequestor>();
        Singleton<HttpRequestor>::SetTestInstance(requestor.get());
        return TString::fromStdString(configFile);
    }

    // A real zip of random content in the data directory.
    TPath NewZip(const std::string& name, std::size_t bytes = 6000)
    {
        qortest::WriteFile(work / (name + ".log"), RandomBytes(bytes, unsigned(bytes)));
        const TPath zip(work / (name + ".zip"));
        EXPECT_TRUE(fs.ZipFiles(zip, {TPath(work / (name + ".log"))}));
        return zip;
    }

    std::shared_ptr<UploadTestPackage> ZippedPackage(const std::string& name)
    {
        auto package = std::make_shared<UploadTestPackage>(TString::fromStdString(name), PackageType::CrashPackage, true);
        package->SetFilePath(PathOf(name + ".crash-package.pending"));
        package->Save();
        package->SetDataFilePath(PackageDataFile::ZippedPackageFile, NewZip(name));
        return package;
    }

    // A crash package as a state file of the data directory describes it, with `failed`
    // failed attempts recorded.
    std::shared_ptr<CrashPackage> CrashPackageFromState(const std::string& name, const std::string& dataFiles,
                                                        int failed = 0)
    {
        std::string results;
        for (int i = 0; i < failed; ++i)
            results += std::string(i ? "," : "") + "{\"timestamp\":\"2024-05-01T10:00:00.000\",\"upload-result-code\":"
                                                   "\"NetworkError\",\"upload-message\":\"earlier\"}";
        const std::string path = dir / (name + ".crash-package.pendingretry");
        qortest::WriteFile(path, "{\"package-name\":\"" + name +
                                     "\",\"package-type\":\"crash-package\",\"local-package-id\":\"" +
                                     TString(TUUID::CreateUUID()).toStdString() +
                                     "\",\"remote-package-id\":\"\",\"package-data-files\":{" + dataFiles +
                                     "},\"upload-status\":\"PendingRetry\",\"upload-results\":[" + results + "]}");
        return JsonFileSerializedObject::Load<CrashPackage>(TPath(path));
    }

    // A new crash package of a dump of `bytes` random bytes in a crash folder of its own, as
    // a scan makes it; saved Pending.
    std::shared_ptr<CrashPackage> CrashOf(const std::string& cid, std::size_t bytes)
    {
        const std::string dump = work / ("dumps/" + cid + ".crash/worker.4242.dmp");
        std::filesystem::create_directories(std::filesystem::path(dump).parent_path());
        qortest::WriteFile(dump, RandomBytes(bytes, unsigned(bytes)));
        const TPath path(dump);
        const CrashArtifactFileSet artifacts{CrashArtifactFile::Make(path, fs.FileSize(path), fs.LastWriteTime(path))};
        const TString name = CrashPackage::PackageNameOf(**artifacts.begin());
        auto package = std::make_shared<CrashPackage>(name, artifacts, true);
        package->SetFilePath(PathOf(name.toStdString() + ".crash-package.pending"));
        package->Save();
        return package;
    }

    // One attempt of a run on the package as its state file holds it; returns the package
    // as the attempt left it, and appends what it logged to `out`.
    std::shared_ptr<CrashPackage> Attempt(CrashUploadClient& client, const TPath& stateFile, std::string& out)
    {
        std::vector<std::shared_ptr<CrashPackage>> packages{JsonFileSerializedObject::Load<CrashPackage>(stateFile)};
        out += qortest::StdoutOf([&] { client.UploadNewCrashes(packages); });
        return packages[0];
    }

    // The one state file of package `name` in the data directory (a name that holds another
    // status than its content fails the test).
    std::shared_ptr<CrashPackage> StoredState(const std::string& name)
    {
        std::vector<std::string> found;
        for (const std::string& file : qortest::FileNames(dir.path()))
            if (file.starts_with(name + ".crash-package.") && !file.ends_with(".metadata"))
                found.push_back(file);
        EXPECT_EQ(found.size(), 1u);
        if (found.empty())
            return nullptr;
        auto stored = JsonFileSerializedObject::Load<CrashPackage>(PathOf(found[0]));
        EXPECT_EQ(Package::StateFileFor(stored->GetFilePath(), stored->GetUploadStatus()), stored->GetFilePath());
        return stored;
    }

    qortest::TempDir work;
    qortest::ScopedEnv env;
    std::unique_ptr<qortest::CollectionServicePeer> service;
    std::unique_ptr<HttpRequestor> requestor;
    std::string configFile;
    int configs = 0;
};

} // namespace

TEST_F(UploadClientTest, CrashClientRecordsEachFailureAndGoesOn)
{
    FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
    const TString configPath = Configure(kNowhere);
    CrashUploadClient client(true, configPath);

    // A progress record that is no record is set aside, and its package, which has nothing
    // left to send, waits: that was no attempt (the service was not asked). An unreachable
    // service is a network error. Neither stops the run.
    qortest::WriteFile(dir / "broken.uploaded.parts", "[]");
    const std::string zip = NewZip("reachable").ToUtf8();
    std::vector<std::shared_ptr<CrashPackage>> packages{
        CrashPackageFromState("broken", "\"parts-uploaded-file\":\"" + dir / "broken.uploaded.parts\""),
        CrashPackageFromState("unreachable", "\"zipped-package-file\":\"" + zip + "\""),
    };
    const std::string out = qortest::StdoutOf([&] { client.UploadNewCrashes(packages); });

    EXPECT_TRUE(packages[0]->GetUploadResults().empty());
    EXPECT_NE(out.find("Package 'broken' is not sent in this run: it could not be made ready or kept on this "
                       "machine. This is no upload attempt;"),
              std::string::npos)
        << out;
    const auto unreachable = packages[1]->GetUploadResults();
    ASSERT_EQ(unreachable.size(), 1u);
    EXPECT_EQ(unreachable[0].GetResultCode(), UploadResultCode::NetworkError);
    EXPECT_TRUE(unreachable[0].GetMessage().contains(u"Connection refused")) << unreachable[0].GetMessage().toStdString();
    for (const auto& package : packages)
        EXPECT_EQ(package->GetUploadStatus(), UploadStatus::PendingRetry);
    EXPECT_TRUE(std::filesystem::exists(dir / "broken.uploaded.parts.corrupt")) << "set aside, not deleted";

    EXPECT_NE(out.find("crashes-upload: {exception: "), std::string::npos) << out;
    EXPECT_NE(out.find("message: Crash upload failed.;package-name: unreachable;upload: fresh;}"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Upload Result Summary: Successfully uploaded '0' crash package(s). Failed to upload '2' crash "
                       "package(s). Upload Endpoint: 'https://127.0.0.1:9'. \n"),
              std::string::npos)
        << out;
}

TEST_F(UploadClientTest, UploadOfOnePackageAndItsCleanUp)
{
    StartService();
    const TString configPath = Configure(service->Url());
    CrashUploadClient client(true, configPath);

    auto package = ZippedPackage("first");
    package->AddUploadResult(UploadResult(DateTime::GetLocalTime(), UploadResultCode::NetworkError, u"earlier"));
    const std::string out = qortest::StdoutOf([&] { client.Upload(*package); });
    EXPECT_NE(out.find("Starting upload for package 'first'.  Attempt count = '1'"), std::string::npos) << out;
    EXPECT_EQ(package->GetUploadStatus(), UploadStatus::Complete);
    EXPECT_EQ(package->GetUploadResults().back().GetResultCode(), UploadResultCode::Success);
    EXPECT_EQ(package->GetUploadResults().back().GetMessage().toStdString(), "Upload successful");
    // The record files went; the state file stays (and the data directory's lock file, never deleted).
    EXPECT_EQ(qortest::FileNames(dir.path()),
              (std::vector<std::string>{"first.crash-package.complete", "qorcrashreporter-data.lock"}));

    // An encryption that stopped before its record was saved is done again.
    auto interrupted = ZippedPackage("second");
    const TPath encrypted = PackageEncrypter::GetEncryptedPackagePath(
        interrupted->GetDataFilePath(PackageDataFile::ZippedPackageFile), *interrupted);
    qortest::WriteFile(encrypted.ToUtf8(), "partial");
    interrupted->SetDataFilePath(PackageDataFile::EncryptedPackageFile, encrypted);
    client.Upload(*interrupted);
    EXPECT_EQ(interrupted->GetUploadStatus(), UploadStatus::Complete);

    // With encryption switched off since, the same leftover gives way to the zip.
    FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
    auto plain = ZippedPackage("third");
    const TPath leftover =
        PackageEncrypter::GetEncryptedPackagePath(plain->GetDataFilePath(PackageDataFile::ZippedPackageFile), *plain);
    qortest::WriteFile(leftover.ToUtf8(), "partial");
    plain->SetDataFilePath(PackageDataFile::EncryptedPackageFile, leftover);
    client.Upload(*plain);
    EXPECT_EQ(plain->GetUploadStatus(), UploadStatus::Complete);

    const auto state = service->State();
    EXPECT_EQ(state["completed"], 3);
    int encryptedUploads = 0;
    for (const auto& [id, registered] : state["packages"].items())
        for (const auto& [uploadId, upload] : registered["uploads"].items()) {
            EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
            encryptedUploads += upload["encrypted"].get<bool>();
        }
    EXPECT_EQ(encryptedUploads, 2);
}

// The success of an attempt is saved with the status Complete, in one save: a run stopped
// before that save leaves the package as the attempt found it, to be resumed (its upload
// id completes again at the service, no second upload). Saved apart, a run stopped between
// them left a Started package holding a success, which the next run counted as a third
// failed attempt and gave up as Failed.
TEST_F(UploadClientTest, ARunStoppedAtTheSaveAfterTheUploadLeavesThePackageAsItFoundIt)
{
    StartService();
    FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
    CrashUploadClient client(true, Configure(service->Url()));
    const auto twiceFailed = [&](const std::string& name) {
        auto package = ZippedPackage(name);
        for (int i = 0; i < 2; ++i)
            package->AddUploadResult(UploadResult(DateTime::GetLocalTime(), UploadResultCode::NetworkError, u"earlier"));
        return package;
    };
    // Where in an attempt the last save of the state file falls.
    auto measured = twiceFailed("measured");
    const std::size_t before = fs.written.size();
    qortest::StdoutOf([&] { client.Upload(*measured); });
    std::size_t lastSave = 0;
    for (std::size_t i = before; i < fs.written.size(); ++i)
        if (fs.written[i].Filename().ToUtf8().starts_with("measured.crash-package."))
            lastSave = i - before;
    ASSERT_EQ(measured->GetUploadStatus(), UploadStatus::Complete);

    auto stopped = twiceFailed("stopped");
    fs.writesBeforeFault = fs.written.size() + lastSave;
    fs.fault = qortest::FaultInjectingFilesystem::Fault::OpenFails;
    qortest::StdoutOf([&] { EXPECT_THROW(client.Upload(*stopped), QorvaneException); });
    fs.fault = qortest::FaultInjectingFilesystem::Fault::None;

    EXPECT_EQ(service->State()["completed"], 2) << "the service has both";
    const auto stored = JsonFileSerializedObject::Load<qortest::UploadTestPackage>(stopped->GetFilePath());
    EXPECT_EQ(stored->GetUploadStatus(), UploadStatus::Started);
    for (const UploadResult& result : stored->GetUploadResults())
        EXPECT_NE(result.GetResultCode(), UploadResultCode::Success) << "a success saved with a status it did not reach";
    EXPECT_EQ(stored->GetUploadResults().size(), 2u);
}

// A record of the reporter's own that cannot be read is set aside and dropped from its
// package, and the attempt redoes what it held: one attempt, one verified upload.
TEST_F(UploadClientTest, AnUnreadableRecordIsDroppedAndItsWorkRedoneInTheSameAttempt)
{
    StartService();
    CrashUploadClient client(true, Configure(service->Url()));
    const struct {
        const char* name;
        std::function<void(Package&)> breakIt;
        const char* setAside;
    } cases[] = {
        {"progress",
         [&](Package& p) {
             qortest::WriteFile(dir / "progress.uploaded.parts", "{\"upload-id\":\"u-1\",\"parts-completed\":[");
             p.SetDataFilePath(PackageDataFile::PartsUploadedFile, PathOf("progress.uploaded.parts"));
         },
         "progress.uploaded.parts.corrupt"},
        {"encryption",
         [&](Package& p) {
             const TPath zip = p.GetDataFilePath(PackageDataFile::ZippedPackageFile);
             qortest::WriteFile(PackageEncrypter::GetEncryptedPackagePath(zip, p).ToUtf8(), "old bytes");
             qortest::WriteFile(PackageEncrypter::GetQorMetaPath(zip, p).ToUtf8(), "{\"enc-key-id\":5}");
             p.SetDataFilePath(PackageDataFile::EncryptedPackageFile, PackageEncrypter::GetEncryptedPackagePath(zip, p));
             p.SetDataFilePath(PackageDataFile::QorEncryptionMetadataFile, PackageEncrypter::GetQorMetaPath(zip, p));
         },
         ".zip.qormeta.corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto package = ZippedPackage(c.name);
        c.breakIt(*package);
        auto reloaded = JsonFileSerializedObject::Load<qortest::UploadTestPackage>(package->GetFilePath());
        reloaded->SetUploadStatus(UploadStatus::PendingRetry);
        std::string out;
        try {
            out = qortest::StdoutOf([&] { client.Upload(*reloaded); });
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(reloaded->GetUploadStatus(), UploadStatus::Complete) << out;
        ASSERT_EQ(reloaded->GetUploadResults().size(), 1u);
        EXPECT_NE(out.find("' no longer uses its "), std::string::npos) << out;
        const auto names = qortest::FileNames(dir.path());
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return n.size() >= std::strlen(c.setAside) && n.ends_with(c.setAside);
        })) << "set aside, not deleted";
    }

    // A crash package's metadata record is made anew from its manifest, whatever its file holds.
    const std::string zip = NewZip("metadata").ToUtf8();
    qortest::WriteFile(dir / "metadata.crash-package.started.metadata", "not json");
    std::vector<std::shared_ptr<CrashPackage>> packages{CrashPackageFromState(
        "metadata", "\"zipped-package-file\":\"" + zip + "\",\"package-metadata-file\":\"" +
                        dir / "metadata.crash-package.started.metadata\"")};
    qortest::StdoutOf([&] { client.UploadNewCrashes(packages); });
    EXPECT_EQ(packages[0]->GetUploadStatus(), UploadStatus::Complete);

    const auto state = service->State();
    EXPECT_EQ(state["completed"], 3);
    for (const auto& [id, registered] : state["packages"].items())
        for (const auto& [uploadId, upload] : registered["uploads"].items()) {
            EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
            EXPECT_TRUE(upload["encrypted"]);
        }
}

// A partial upload goes on with the file it was started with after the encryption switch
// flipped, either way: the parts sent stay, the rest follow, one upload completes.
TEST_F(UploadClientTest, AResumedUploadSendsTheFileItWasStartedWithWhateverTheSwitchSaysNow)
{
    StartService();
    for (const bool encryptedFirst : {false, true}) {
        SCOPED_TRACE(encryptedFirst);
        const std::string name = encryptedFirst ? "encrypted-first" : "plain-first";
        FeatureFlags::GetMutable().ResetAll();
        if (!encryptedFirst)
            FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
        auto package = ZippedPackage(name);
        {
            CrashUploadClient first(true, Configure(service->Url()));
            service->AddFault({{"kind", "part-upload"}, {"nth", 2}, {"action", "status"}, {"status", 503}});
            EXPECT_THROW(qortest::StdoutOf([&] { first.Upload(*package); }), QorvaneException);
            service->ClearFaults();
        }
        FeatureFlags::GetMutable().ResetAll();
        if (encryptedFirst)
            FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
        CrashUploadClient second(true, Configure(service->Url()));
        auto resumed = JsonFileSerializedObject::Load<qortest::UploadTestPackage>(package->GetFilePath());
        ASSERT_TRUE(resumed->IsPartiallyUploaded());
        qortest::StdoutOf([&] { second.Upload(*resumed); });
        EXPECT_EQ(resumed->GetUploadStatus(), UploadStatus::Complete);

        const auto state = service->State();
        const auto& uploads = state["packages"][resumed->GetRemotePackageId().toStdString()]["uploads"];
        ASSERT_EQ(uploads.size(), 1u) << "no second upload";
        for (const auto& [uploadId, upload] : uploads.items()) {
            EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
            EXPECT_EQ(upload["encrypted"], encryptedFirst);
            EXPECT_EQ(upload["parts"]["1"]["puts"], 1);
        }
    }
    FeatureFlags::GetMutable().ResetAll();
}

// A package whose own files cannot be written (the zip, the encrypted file, its records: a
// full disk, a file size limit) is not sent, and that is no upload attempt: however often
// it happens, the package keeps the attempts it had (here two, one short of being given up),
// waits as PendingRetry, and the warning names the directory. Once the files can be
// written, it is sent, once.
TEST_F(UploadClientTest, APackageWhoseOwnFilesCannotBeWrittenIsNotSentAndThatIsNoAttempt)
{
    StartService();
    constexpr std::size_t kMiB = 1 << 20;
    CrashUploadClient client(true, Configure(service->Url(), "servercrashupload.upload_part_size_in_bytes: 1048576\n"));
    std::optional<FileSizeLimit> limit;
    const auto twiceFailed = [](std::shared_ptr<CrashPackage> package) {
        for (int i = 0; i < 2; ++i)
            package->AddUploadResult(UploadResult(DateTime::GetLocalTime(), UploadResultCode::NetworkError, u"earlier"));
        package->SetUploadStatus(UploadStatus::PendingRetry);
        return package;
    };
    const auto zipped = [&](const std::string& name, std::size_t bytes) {
        return CrashPackageFromState(name, "\"zipped-package-file\":\"" + NewZip(name, bytes).ToUtf8() + "\"", 2);
    };
    const struct {
        const char* name;
        std::function<std::shared_ptr<CrashPackage>()> make;
        std::function<void()> fault;
    } cases[] = {
        {"zip", [&] { return twiceFailed(CrashOf("0123456789abcdef0123456789abcdef", 2 * kMiB)); },
         [&] { limit.emplace(kMiB); }},
        {"encrypted file", [&] { return zipped("encrypted", 2 * kMiB); }, [&] { limit.emplace(kMiB); }},
        {"state file", [&] { return zipped("state", 6000); }, [&] { fs.fault = qortest::FaultInjectingFilesystem::Fault::DiskFull; }},
        {"progress record", [&] { return zipped("progress", 6000); },
         [&] {
             fs.fault = qortest::FaultInjectingFilesystem::Fault::DiskFull;
             fs.faultOnlyFor = ".uploaded.parts";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = c.make();
        const std::string name = made->GetPackageName().toStdString();
        std::string out;
        c.fault();
        for (int run = 0; run < 4; ++run)
            Attempt(client, StoredState(name)->GetFilePath(), out);
        limit.reset();
        fs.fault = qortest::FaultInjectingFilesystem::Fault::None;
        fs.faultOnlyFor.clear();

        const auto stored = StoredState(name);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->GetUploadStatus(), UploadStatus::PendingRetry);
        EXPECT_EQ(stored->GetUploadResults().size(), 2u) << out;
        EXPECT_NE(out.find("Package '" + name + "' is not sent in this run: a file in '" + dir.str() +
                           "' could not be written or read."),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Crash upload failed."), std::string::npos) << out;

        const auto sent = Attempt(client, stored->GetFilePath(), out);
        EXPECT_EQ(sent->GetUploadStatus(), UploadStatus::Complete) << out;
        EXPECT_EQ(sent->GetUploadResults().size(), 3u);
    }
    const auto state = service->State();
    EXPECT_EQ(state["completed"], 4);
    for (const auto& [id, registered] : state["packages"].items())
        for (const auto& [uploadId, upload] : registered["uploads"].items())
            EXPECT_TRUE(!upload["completed"] || upload["verification"]["ok"]) << upload["verification"];
}

// A file of the crash deleted by someone else while the run zips it (here the dump, which
// the user removed) is no attempt either, and does not hold the package back: the next run
// leaves the file out, as it leaves out any file gone since the package was made, and sends
// the rest; the package never waits for a file that will not come back.
TEST_F(UploadClientTest, AFileDeletedWhileItIsZippedIsNoAttemptAndTheNextRunSendsTheRest)
{
    StartService();
    FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
    CrashUploadClient client(true, Configure(service->Url()));
    const auto made = CrashOf("0123456789abcdef0123456789abcdef", 6000);
    const std::string dump = made->GetAcceptedFiles().begin()->get()->GetFullFilename().ToUtf8();
    fs.beforeZip = [&](const std::set<TPath>&) { std::filesystem::remove(dump); };
    std::string out;
    const auto kept = Attempt(client, made->GetFilePath(), out);
    fs.beforeZip = nullptr;
    EXPECT_EQ(kept->GetUploadStatus(), UploadStatus::PendingRetry);
    EXPECT_TRUE(kept->GetUploadResults().empty()) << out;
    EXPECT_NE(out.find("' is not sent in this run: a file in '" + (work / "dumps/0123456789abcdef0123456789abcdef.crash")),
              std::string::npos)
        << out;

    const auto sent = Attempt(client, kept->GetFilePath(), out);
    EXPECT_EQ(sent->GetUploadStatus(), UploadStatus::Complete) << out;
    ASSERT_EQ(sent->GetUploadResults().size(), 1u);
    EXPECT_EQ(sent->GetUploadResults()[0].GetResultCode(), UploadResultCode::Success);
    EXPECT_NE(out.find("worker.4242.dmp' of package"), std::string::npos) << "left out with a warning: " << out;
    EXPECT_EQ(service->State()["completed"], 1);
    FeatureFlags::GetMutable().ResetAll();
}

// A zip or encrypted file that is gone (deleted to make room) after a failed attempt is made
// again from the package's files: the next attempt starts a new upload of the new bytes and
// completes it, where it failed for want of the file, every time, until the package was given
// up. Once every part was sent, though, the completion needs no file, and the service may hold
// the upload complete already (its reply lost): the completion is posted again, no new upload.
TEST_F(UploadClientTest, AZipOrEncryptedFileThatIsGoneIsMadeAgain)
{
    StartService();
    const json partRefused = {{"kind", "part-upload"}, {"nth", 2}, {"action", "status"}, {"status", 503}};
    const json replyLost = {{"kind", "complete"}, {"action", "hold"}, {"phase", "before-reply"}, {"timeout", 6}};
    const struct {
        const char* name;
        bool encrypted;
        std::vector<PackageDataFile> deleted;
        json fault;
        std::size_t uploads;
    } cases[] = {
        {"zip and encrypted file", true, {PackageDataFile::ZippedPackageFile, PackageDataFile::EncryptedPackageFile},
         partRefused, 2},
        {"zip of a plain upload", false, {PackageDataFile::ZippedPackageFile}, partRefused, 2},
        {"encrypted file", true, {PackageDataFile::EncryptedPackageFile}, partRefused, 2},
        {"both, of an upload whose completion's reply was lost", true,
         {PackageDataFile::ZippedPackageFile, PackageDataFile::EncryptedPackageFile}, replyLost, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureFlags::GetMutable().ResetAll();
        if (!c.encrypted)
            FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
        CrashUploadClient client(true, Configure(service->Url(), "servercrashupload.http_post_timeout_in_minutes: 0.05\n"));
        const auto made = CrashOf("0123456789abcdef0123456789abcde" + std::to_string(++n), 10000);
        std::string out;
        service->AddFault(c.fault);
        const auto failed = Attempt(client, made->GetFilePath(), out);
        service->ClearFaults();
        service->Release();
        ASSERT_EQ(failed->GetUploadResults().size(), 1u) << out;
        for (PackageDataFile kind : c.deleted)
            std::filesystem::remove(failed->GetDataFilePath(kind).ToUtf8());

        const auto sent = Attempt(client, failed->GetFilePath(), out);
        EXPECT_EQ(sent->GetUploadStatus(), UploadStatus::Complete) << out;
        ASSERT_EQ(sent->GetUploadResults().size(), 2u);
        EXPECT_EQ(sent->GetUploadResults()[1].GetResultCode(), UploadResultCode::Success);
        const auto uploads = service->State()["packages"][sent->GetRemotePackageId().toStdString()]["uploads"];
        EXPECT_EQ(uploads.size(), c.uploads);
        int completed = 0;
        for (const auto& [uploadId, upload] : uploads.items())
            if (upload["completed"]) {
                ++completed;
                EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
                EXPECT_EQ(upload["encrypted"], c.encrypted);
            }
        EXPECT_EQ(completed, 1);
    }
    FeatureFlags::GetMutable().ResetAll();
}

// The zip, the encrypted copy and its record are one set: an encrypted copy made again after
// the first was deleted (to make room) is made under new names with a record of its own, and
// the package records the two only once both are in place. A write of the new record refused
// (a full disk), or its rename, leaves the package naming neither new file: the next attempt
// encrypts again and the service can decrypt what it gets. Recorded apart, the new copy was
// sent with the old key and tag, the service refused it on every attempt, and the crash was
// given up.
TEST_F(UploadClientTest, AnEncryptedCopyMadeAgainIsSentOnlyWithTheRecordMadeWithIt)
{
    StartService();
    CrashUploadClient client(true, Configure(service->Url()));
    using Fault = qortest::FaultInjectingFilesystem::Fault;
    const struct {
        const char* name;
        Fault fault;
        bool zipDeletedToo;
    } cases[] = {
        {"the record's write refused", Fault::DiskFull, false},
        {"the record's rename refused", Fault::RenameFails, false},
        {"the record's write refused, the zip gone too", Fault::DiskFull, true},
        {"the record's rename refused, the zip gone too", Fault::RenameFails, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = CrashOf("0123456789abcdef0123456789abcd0" + std::to_string(++n), 10000);
        std::string out;
        service->AddFault({{"kind", "register"}, {"action", "status"}, {"status", 502}});
        const auto failed = Attempt(client, made->GetFilePath(), out);
        service->ClearFaults();
        ASSERT_EQ(failed->GetUploadResults().size(), 1u) << out;
        std::filesystem::remove(failed->GetDataFilePath(PackageDataFile::EncryptedPackageFile).ToUtf8());
        if (c.zipDeletedToo)
            std::filesystem::remove(failed->GetDataFilePath(PackageDataFile::ZippedPackageFile).ToUtf8());

        fs.fault = c.fault;
        fs.renameError = ENOSPC;
        fs.faultOnlyFor = ".qormeta";
        const auto kept = Attempt(client, failed->GetFilePath(), out);
        fs.fault = Fault::None;
        fs.faultOnlyFor.clear();
        EXPECT_EQ(kept->GetUploadStatus(), UploadStatus::PendingRetry);
        EXPECT_EQ(kept->GetUploadResults().size(), 1u) << "a full disk is no attempt: " << out;

        const auto sent = Attempt(client, kept->GetFilePath(), out);
        EXPECT_EQ(sent->GetUploadStatus(), UploadStatus::Complete) << out;
        ASSERT_EQ(sent->GetUploadResults().size(), 2u);
        const auto uploads = service->State()["packages"][sent->GetRemotePackageId().toStdString()]["uploads"];
        ASSERT_EQ(uploads.size(), 1u);
        for (const auto& [uploadId, upload] : uploads.items()) {
            EXPECT_TRUE(upload["encrypted"]);
            EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
        }
    }
    EXPECT_EQ(service->State()["completed"], 4);
}

// An attempt begins with its first request to the service. Everything of this machine (the
// zip, the encrypted copy, the metadata and progress records) is made and saved before the
// package is marked Started, so a file write refused at any of those points (and every write
// after it: a disk full to its last page, the save that would keep the package for the next
// run included) leaves the package as it was, never Started: the next run counts no attempt.
// Here the package holds two failed attempts, one short of being given up.
TEST_F(UploadClientTest, NoLocalWriteBeforeTheFirstRequestLeavesAnAttemptBehind)
{
    StartService();
    CrashUploadClient client(true, Configure(service->Url()));
    const auto twiceFailed = [&](int n) {
        auto package = CrashOf("0123456789abcdef0123456789abc" + std::to_string(100 + n), 6000);
        for (int i = 0; i < 2; ++i)
            package->AddUploadResult(UploadResult(DateTime::GetLocalTime(), UploadResultCode::NetworkError, u"earlier"));
        package->SetUploadStatus(UploadStatus::PendingRetry);
        return package;
    };
    // The writes an attempt makes before the one that marks it Started.
    std::string out;
    auto measured = twiceFailed(0);
    fs.written.clear();
    fs.renamedTo.clear();
    std::size_t beforeStarted = 0;
    fs.beforeRename = [&](const TPath& to) {
        if (to.ToUtf8().ends_with(".crash-package.started") && beforeStarted == 0)
            beforeStarted = fs.written.size();
    };
    ASSERT_EQ(Attempt(client, measured->GetFilePath(), out)->GetUploadStatus(), UploadStatus::Complete) << out;
    fs.beforeRename = nullptr;
    ASSERT_GT(beforeStarted, 3u) << "records are made before the attempt begins";

    // Every write from the k-th on refused, for each k up to the save of the status Started.
    for (std::size_t k = 0; k < beforeStarted; ++k) {
        SCOPED_TRACE(k);
        const auto made = twiceFailed(int(k) + 1);
        fs.written.clear();
        fs.writesBeforeFault = k;
        fs.fault = qortest::FaultInjectingFilesystem::Fault::DiskFull;
        // The zip's own file too, from its point on.
        std::optional<FileSizeLimit> limit;
        fs.beforeZip = [&](const std::set<TPath>&) {
            if (fs.written.size() >= k)
                limit.emplace(0);
        };
        const auto kept = Attempt(client, made->GetFilePath(), out);
        limit.reset();
        fs.beforeZip = nullptr;
        fs.fault = qortest::FaultInjectingFilesystem::Fault::None;
        fs.writesBeforeFault = 0;
        const auto stored = StoredState(made->GetPackageName().toStdString());
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->GetUploadStatus(), UploadStatus::PendingRetry);
        EXPECT_EQ(stored->GetUploadResults().size(), 2u) << out;

        // With room again, it is sent once.
        const auto sent = Attempt(client, stored->GetFilePath(), out);
        EXPECT_EQ(sent->GetUploadStatus(), UploadStatus::Complete) << out;
    }
    const auto state = service->State();
    EXPECT_EQ(state["completed"], int(beforeStarted) + 1);
    for (const auto& [id, registered] : state["packages"].items())
        for (const auto& [uploadId, upload] : registered["uploads"].items())
            EXPECT_TRUE(!upload["completed"] || upload["verification"]["ok"]) << upload["verification"];
}

// An upload the service no longer has (the store aborted an earlier run's upload, in the middle
// of its parts or with every part sent, and says so with NoSuchUpload or, at the completion, with
// a server error) is begun anew in the same attempt, which that costs nothing: the package holds
// the one failure it had, then its success. Once only: a new upload gone as well is a failure
// like any other, and the next attempt is a fresh one. Before, every attempt went back to the
// dead upload until the package was given up.
TEST_F(UploadClientTest, AnUploadTheServiceNoLongerHasIsBegunAnewInTheSameAttempt)
{
    StartService();
    CrashUploadClient client(true, Configure(service->Url()));
    const json partRefused = {{"kind", "part-upload"}, {"nth", 2}, {"action", "status"}, {"status", 503}};
    const json completionRefused = {{"kind", "complete"}, {"action", "status"}, {"status", 503}};
    const struct {
        const char* name;
        json first;
        std::vector<json> then;
        std::size_t uploadsAfter;
        bool sent;
    } cases[] = {
        {"aborted in the middle of its parts", partRefused, {{{"kind", "part-upload"}, {"action", "abort-upload"}}}, 2,
         true},
        {"aborted with every part sent", completionRefused, {{{"kind", "complete"}, {"action", "abort-upload"}}}, 2,
         true},
        {"aborted with every part sent, its completion answered with a server error", completionRefused,
         {{{"kind", "complete"}, {"action", "abort-upload"}, {"status", 500}, {"code", "InternalError"}}}, 2, true},
        {"the new upload gone too", partRefused,
         {{{"kind", "part-upload"}, {"action", "abort-upload"}},
          {{"kind", "part-upload"}, {"nth", 2}, {"action", "store-error"}, {"status", 404}, {"code", "NoSuchUpload"}}},
         2, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = CrashOf("0123456789abcdef0123456789abc0" + std::to_string(++n) + "f", 10000);
        std::string out;
        service->AddFault(c.first);
        const auto failed = Attempt(client, made->GetFilePath(), out);
        service->ClearFaults();
        ASSERT_EQ(failed->GetUploadResults().size(), 1u) << out;
        ASSERT_TRUE(failed->IsPartiallyUploaded());

        for (const json& fault : c.then)
            service->AddFault(fault);
        const auto next = Attempt(client, failed->GetFilePath(), out);
        service->ClearFaults();
        const auto uploads = service->State()["packages"][next->GetRemotePackageId().toStdString()]["uploads"];
        EXPECT_EQ(uploads.size(), c.uploadsAfter);
        if (c.sent) {
            EXPECT_EQ(next->GetUploadStatus(), UploadStatus::Complete) << out;
            ASSERT_EQ(next->GetUploadResults().size(), 2u) << "no attempt counted for the upload that was gone";
            EXPECT_NE(out.find("' is sent with a new upload in this run; that costs no attempt."), std::string::npos)
                << out;
        } else {
            EXPECT_EQ(next->GetUploadStatus(), UploadStatus::PendingRetry) << out;
            ASSERT_EQ(next->GetUploadResults().size(), 2u);
            EXPECT_EQ(next->GetUploadResults()[1].GetUploadKind(), UploadKind::Fresh);
            EXPECT_FALSE(next->IsPartiallyUploaded()) << "the next attempt starts afresh";
            const auto sent = Attempt(client, next->GetFilePath(), out);
            EXPECT_EQ(sent->GetUploadStatus(), UploadStatus::Complete) << out;
        }
        int completed = 0;
        const json all = service->State()["packages"][next->GetRemotePackageId().toStdString()]["uploads"];
        for (const auto& [uploadId, upload] : all.items())
            if (upload["completed"]) {
                ++completed;
                EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
            }
        EXPECT_EQ(completed, 1);
    }
}

// An upload begun in parts smaller than the store takes (by the last release, which took any part
// size, or under a lower least part size) can never be completed there: its next attempt begins
// it anew in parts of the least size, at no cost. An upload of one part is resumed: the last part
// may be of any size.
TEST_F(UploadClientTest, AnUploadBegunInPartsUnderTheStoresLeastIsBegunAnew)
{
    StartService();
    const struct {
        const char* name;
        std::size_t bytes;
        json first;
        std::size_t uploadsAfter;
    } cases[] = {
        {"several parts", 20000, {{"kind", "part-upload"}, {"nth", 2}, {"action", "status"}, {"status", 503}}, 2},
        {"one part", 1000, {{"kind", "complete"}, {"action", "status"}, {"status", 503}}, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        std::shared_ptr<CrashPackage> failed;
        {
            CrashUploadClient client(true, Configure(service->Url()));
            const auto made = CrashOf("0123456789abcdef0123456789abcd" + std::to_string(++n) + "e", c.bytes);
            service->AddFault(c.first);
            failed = Attempt(client, made->GetFilePath(), out);
            service->ClearFaults();
        }
        ASSERT_EQ(failed->GetUploadedPartsData()->GetPartSize(), 4096u);
        CrashUploadClient client(true, Configure(service->Url(), "servercrashupload.upload_part_size_minimum_in_bytes: 8192\n"));
        service->AddFault({{"kind", "complete"}, {"action", "store-minimum"}, {"bytes", 8192}, {"times", 0}});
        const auto sent = Attempt(client, failed->GetFilePath(), out);
        service->ClearFaults();
        EXPECT_EQ(sent->GetUploadStatus(), UploadStatus::Complete) << out;
        EXPECT_EQ(sent->GetUploadResults().size(), 2u);
        const auto uploads = service->State()["packages"][sent->GetRemotePackageId().toStdString()]["uploads"];
        EXPECT_EQ(uploads.size(), c.uploadsAfter);
        for (const auto& [uploadId, upload] : uploads.items())
            if (upload["completed"]) {
                EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
                if (c.uploadsAfter == 2) {
                    EXPECT_EQ(upload["parts"]["1"]["size"], 8192);
                }
            }
    }
}

// No failure of this machine is an attempt to deliver a package, whether or not it carries an
// error number: a progress record that would grow past what is read back (the service's tags
// are that long), an encryption input past its limit, a zip refused with one of the zip
// library's own codes (which carry none). However often it happens, the package
// keeps the attempts it had (here two, one short of being given up) and waits as PendingRetry,
// with one warning a run; once it clears, the package is sent. Before, each such run recorded a
// ClientError, and the third gave the package up and deleted its dump.
TEST_F(UploadClientTest, NoFailureOfThisMachineIsAnAttempt)
{
    StartService();
    const struct {
        const char* name;
        bool encrypted;
        std::string settings;
        std::function<std::shared_ptr<CrashPackage>(const std::string&)> make;
        json fault;
        std::function<void(const std::string&)> clear;
        bool asked; // whether the service was asked anything for the package
    } cases[] = {
        {"tags longer than a progress record holds", true, "servercrashupload.upload_part_size_in_bytes: 100\n",
         [&](const std::string& name) {
             return CrashPackageFromState(name, "\"zipped-package-file\":\"" + NewZip(name).ToUtf8() + "\"", 2);
         },
         {{"kind", "part-upload"}, {"action", "header"}, {"name", "ETag"}, {"value", std::string(90000, 't')},
          {"times", 0}},
         nullptr, true},
        {"an encryption input past its limit", true, "",
         [&](const std::string& name) {
             const std::string zip = dir / (name + ".package.zip");
             qortest::WriteFile(zip, "");
             std::filesystem::resize_file(zip, (std::uint64_t(64) << 30) + 1);
             return CrashPackageFromState(name, "\"zipped-package-file\":\"" + zip + "\"", 2);
         },
         {},
         [&](const std::string& name) {
             const std::string zip = dir / (name + ".package.zip");
             std::filesystem::remove(zip);
             std::filesystem::copy_file(NewZip(name + "-small").ToUtf8(), zip);
         },
         false},
        {"a zip refused with a code of the zip library's own", true, "",
         [&](const std::string&) {
             fs.beforeZip = [](const std::set<TPath>&) {
                 throw TPath::Exception(u"ZipFile: zipWriteInFileInZip failed with error '-103'");
             };
             const auto package = CrashOf("0123456789abcdef0123456789abc0e1", 10000);
             for (int i = 0; i < 2; ++i)
                 package->AddUploadResult(UploadResult(DateTime::GetLocalTime(), UploadResultCode::NetworkError, u"earlier"));
             package->SetUploadStatus(UploadStatus::PendingRetry);
             return package;
         },
         {}, [&](const std::string&) { fs.beforeZip = nullptr; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureFlags::GetMutable().ResetAll();
        if (!c.encrypted)
            FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
        CrashUploadClient client(true, Configure(service->Url(), c.settings));
        const auto made = c.make(std::string("local-") + std::to_string(&c - cases));
        const std::string name = made->GetPackageName().toStdString();
        if (!c.fault.empty())
            service->AddFault(c.fault);
        const std::size_t requestsBefore = service->Requests().size();
        std::string out;
        for (int run = 0; run < 3; ++run) {
            std::string once;
            Attempt(client, StoredState(name)->GetFilePath(), once);
            const std::string warning = "Package '" + name + "' is not sent in this run";
            const auto first = once.find(warning);
            EXPECT_NE(first, std::string::npos) << once;
            EXPECT_EQ(once.find(warning, first + 1), std::string::npos) << "one warning a run";
            out += once;
        }
        service->ClearFaults();
        const auto stored = StoredState(name);
        EXPECT_EQ(stored->GetUploadStatus(), UploadStatus::PendingRetry);
        EXPECT_EQ(stored->GetUploadResults().size(), 2u) << out;
        EXPECT_EQ(out.find("Crash upload failed."), std::string::npos) << out;
        if (!c.asked) {
            EXPECT_EQ(service->Requests().size(), requestsBefore) << "nothing of the package was sent";
        }

        if (c.clear)
            c.clear(name);
        std::shared_ptr<CrashPackage> sent;
        for (int run = 0; run < 2 && (!sent || sent->GetUploadStatus() != UploadStatus::Complete); ++run)
            sent = Attempt(client, StoredState(name)->GetFilePath(), out);
        EXPECT_EQ(sent->GetUploadStatus(), UploadStatus::Complete) << out;
    }
    FeatureFlags::GetMutable().ResetAll();
}

// An upload whose file changed size since it was begun cannot go on: what was sent and what is
// left would not join into the file. That is no failure of the service's, and it does not stay
// so: the upload is forgotten before the attempt begins, the package's own files are made again
// and sent with a new upload. Before, every attempt failed on it until the package was given up.
TEST_F(UploadClientTest, AnUploadWhoseFileChangedIsBegunAnewWithTheFilesMadeAgain)
{
    StartService();
    CrashUploadClient client(true, Configure(service->Url()));
    const auto made = CrashOf("0123456789abcdef0123456789abcdec", 10000);
    std::string out;
    service->AddFault({{"kind", "part-upload"}, {"nth", 2}, {"action", "status"}, {"status", 503}});
    const auto failed = Attempt(client, made->GetFilePath(), out);
    service->ClearFaults();
    ASSERT_TRUE(failed->IsPartiallyUploaded());
    std::ofstream(failed->GetUploadPackagePath().ToUtf8(), std::ios::app) << "more";

    const auto sent = Attempt(client, failed->GetFilePath(), out);
    EXPECT_EQ(sent->GetUploadStatus(), UploadStatus::Complete) << out;
    ASSERT_EQ(sent->GetUploadResults().size(), 2u);
    EXPECT_NE(out.find("but its upload was begun for"), std::string::npos) << out;
    const json uploads = service->State()["packages"][sent->GetRemotePackageId().toStdString()]["uploads"];
    EXPECT_EQ(uploads.size(), 2u);
    for (const auto& [uploadId, upload] : uploads.items())
        EXPECT_TRUE(!upload["completed"] || upload["verification"]["ok"]) << upload["verification"];
    EXPECT_EQ(service->State()["completed"], 1);
}

// The encryption record is read back before the attempt begins: a read of it that fails (here
// the first one, as one EIO or EACCES does) is a failure of this machine, not of the service's:
// no crash id is registered, no result recorded, and the next run sends the package once.
// Before, the record was first read after the package was registered and marked Started, and the
// failed read cost an attempt.
TEST_F(UploadClientTest, TheEncryptionRecordIsReadBackBeforeTheAttemptBegins)
{
    StartService();
    CrashUploadClient client(true, Configure(service->Url()));
    const auto made = CrashOf("0123456789abcdef0123456789abcdee", 6000);
    bool failed = false;
    fs.beforeRead = [&](const TPath& path) {
        if (!failed && path.ToUtf8().ends_with(".qormeta")) {
            failed = true;
            throw TPath::Exception(u"Read failed for '" + path.NativeString() + u"': Input/output error", EIO,
                                   path.NativeString());
        }
    };
    std::string out;
    const auto kept = Attempt(client, made->GetFilePath(), out);
    fs.beforeRead = nullptr;
    ASSERT_TRUE(failed) << "the record was never read";
    EXPECT_EQ(kept->GetUploadStatus(), UploadStatus::PendingRetry);
    EXPECT_TRUE(kept->GetUploadResults().empty()) << out;
    EXPECT_FALSE(kept->IsRegisteredWithCrashServer());
    EXPECT_TRUE(service->Requests("register").empty());

    const auto sent = Attempt(client, kept->GetFilePath(), out);
    EXPECT_EQ(sent->GetUploadStatus(), UploadStatus::Complete) << out;
    ASSERT_EQ(sent->GetUploadResults().size(), 1u);
    EXPECT_EQ(service->Requests("register").size(), 1u);
    EXPECT_EQ(service->State()["completed"], 1);
}

// An attempt keeps the service's first answer to it (here a 503 at the registration) in its
// attempt record before it does anything else with it. A run stopped before that save (every
// write after the package was marked Started refused, as a full disk does there; a kill
// anywhere before it leaves the same files) left an attempt that may never have reached the
// service: it costs nothing, and the refused save is no attempt either. A run stopped just after
// it costs one. Before, a run stopped anywhere after the package was marked Started cost one,
// also when it was stopped before its first request went.
TEST_F(UploadClientTest, AStoppedAttemptCountsOnlyOnceTheServicesAnswerToItIsKept)
{
    StartService();
    CrashUploadClient client(true, Configure(service->Url()));
    const struct {
        std::size_t writesAfterStarted; // before every write is refused
        bool counts;
    } table[] = {{0, false}, {1, true}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.writesAfterStarted);
        const auto made = CrashOf("0123456789abcdef0123456789abc" + std::to_string(200 + row.writesAfterStarted), 6000);
        const std::string name = made->GetPackageName().toStdString();
        service->AddFault({{"kind", "register"}, {"action", "status"}, {"status", 503}});
        fs.written.clear();
        fs.writesBeforeFault = std::size_t(-1);
        fs.fault = qortest::FaultInjectingFilesystem::Fault::DiskFull;
        // Counted from the first rename to that name (each later save of the state file ends in one).
        fs.beforeRename = [&](const TPath& to) {
            if (to.ToUtf8().ends_with(".crash-package.started") && fs.writesBeforeFault == std::size_t(-1))
                fs.writesBeforeFault = fs.written.size() + row.writesAfterStarted;
        };
        std::string out;
        Attempt(client, made->GetFilePath(), out);
        fs.beforeRename = nullptr;
        fs.fault = qortest::FaultInjectingFilesystem::Fault::None;
        fs.writesBeforeFault = 0;
        service->ClearFaults();

        const auto stored = StoredState(name);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->GetUploadStatus(), UploadStatus::Started) << out;
        EXPECT_TRUE(stored->GetUploadResults().empty()) << out;
        EXPECT_EQ(UploadAttempts::StoppedAttemptCounts(*stored), row.counts) << out;
        EXPECT_EQ(out.find("Package '" + name + "' is not sent in this run") != std::string::npos, !row.counts) << out;
    }
}

TEST_F(UploadClientTest, PreservedPackagesKeepTheirFiles)
{
    StartService();
    CrashUploadClient client(true, Configure(service->Url(), "servercrashupload.preserve_upload_packages: TRUE\n"));
    auto package = ZippedPackage("kept");
    client.Upload(*package);
    EXPECT_EQ(package->GetUploadStatus(), UploadStatus::Complete);
    EXPECT_TRUE(std::filesystem::exists(package->GetUploadPackagePath().ToUtf8()));
    EXPECT_TRUE(std::filesystem::exists(dir / "kept.uploaded.parts"));
}

TEST_F(UploadClientTest, LogsClientChecksTheZipAndLeavesNoEncryptedCopyBehind)
{
    StartService();
    const TString configPath = Configure(service->Url());
    const TUUID pod = TUUID::CreateUUID();
    const TPath missing(work / "missing.zip");
    auto absent = ErrorReportingClientFactory::CreateZippedLogsUploadingClient(LogsType::Application, missing, u"a@b.co",
                                                                                u"", pod, u"", configPath);
    const auto e = qortest::ExpectThrown<QorvaneException>([&] { absent->Run(); });
    EXPECT_EQ(e.GetMessage().toStdString(), "Unable to open file '" + missing.ToUtf8() + "'");
    EXPECT_EQ(e.GetError().GetId(), 0x8F230BE0u);
    EXPECT_TRUE(qortest::FileNames(dir.path()).empty()) << "no logs package is made";

    // What a failed or killed earlier run left: its state file, the encrypted copy of the
    // user's logs, partial ones (a run killed while encrypting or saving leaves its file
    // under a temporary name) and the encryption record. The state file also names a
    // file outside the data directory, which is not the reporter's to remove.
    const TPath userZip = NewZip("user-logs");
    const std::string elsewhere = work / "elsewhere.enc";
    qortest::WriteFile(elsewhere, "not ours");
    const std::string earlierId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string earlierState = dir / (earlierId + ".zipped-logs-package.started");
    qortest::WriteFile(earlierState, "{\"package-name\":\"" + earlierId + ".zipped-logs-package\",\"package-type\":"
                                     "\"zipped-logs-package\",\"local-package-id\":\"" + earlierId +
                                     "\",\"remote-package-id\":\"r\",\"package-data-files\":{\"zipped-package-file\":\"" +
                                     userZip.ToUtf8() + "\",\"encrypted-package-file\":\"" + elsewhere +
                                     "\"},\"upload-status\":\"Started\",\"upload-results\":[]}");
    const std::string hex = "0123456789abcdef0123456789abcdef";
    for (const std::string& leftover : {std::string(".zip.enc"), ".zip.enc.tmp-" + hex, std::string(".zip.qormeta"),
                                   ".zip.qormeta.tmp-" + hex})
        qortest::WriteFile(dir / (earlierId + leftover), "secret logs");
    // Only the reporter's own temporary names beside the earlier package's files go.
    const std::vector<std::string> others = {earlierId + ".zip.enc.tmp-" + hex.substr(1),
                                             earlierId + ".zip.enc.tmp-" + hex + "0",
                                             earlierId + ".zip.enc.tmp-0123456789ABCDEF0123456789ABCDEF",
                                             earlierId + ".zip.enc.old-" + hex,
                                             "1f8fad5b-d9cb-469f-a165-70867728950e.zip.enc.tmp-" + hex};
    for (const std::string& other : others)
        qortest::WriteFile(dir / other, "not the earlier package's");
    qortest::WriteFile(elsewhere + ".tmp-" + hex, "not ours");

    auto client = ErrorReportingClientFactory::CreateZippedLogsUploadingClient(LogsType::Application, userZip, u"a@b.co",
                                                                                u"CS-1", pod, u"example.test", configPath);
    client->Run();
    client.reset();
    EXPECT_TRUE(std::filesystem::exists(userZip.ToUtf8())) << "the user's zip stays";
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    EXPECT_TRUE(std::filesystem::exists(elsewhere + ".tmp-" + hex));
    // The earlier run's leftovers and every file of the uploaded package are gone.
    std::vector<std::string> kept = others;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(qortest::FileNames(dir.path()), kept);

    const auto state = service->State();
    EXPECT_EQ(state["completed"], 1);
    for (const auto& [id, registered] : state["packages"].items())
        for (const auto& [uploadId, upload] : registered["uploads"].items()) {
            EXPECT_EQ(upload["type"], "logs");
            EXPECT_EQ(upload["upload_name"], "user-logs.zip");
            EXPECT_EQ(upload["custom_metadata"]["data"]["SupportCaseNumber"], "CS-1");
        }
}

TEST_F(UploadClientTest, SetUpFailuresLeaveTheFactory)
{
    // The key cannot be downloaded: nothing is made.
    Configure(kNowhere);
    EXPECT_THROW(ErrorReportingClientFactory::CreateCrashUploadingClient(true, TString::fromStdString(configFile)),
                 CurlException);

    // The test controller holds the run; a test that says anything but "continue" ends it.
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "qorcrashlib_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
    const std::string socketPath = work / "controller";
    const TString configPath = Configure(kNowhere, "servercrashupload.test_controller_name: " + socketPath + "\n");
    auto test = std::async(std::launch::async, [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(socketPath) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            (void)!::write(fd, "stop", 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
    });
    const auto refused = qortest::ExpectThrown<QorvaneException>(
        [&] { ErrorReportingClientFactory::CreateCrashUploadingClient(true, configPath); });
    EXPECT_EQ(refused.GetError().GetId(), 0x8F23ED77u);
    test.get();
    EXPECT_TRUE(qortest::FileNames(dir.path()).empty());
}
