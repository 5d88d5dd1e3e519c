// The upload protocol against the local collection service of tests/peers, which checks
// every request, decrypts what it received with its own key and verifies the zip.

#include "Config.h"
#include "HTTPException.h"
#include "HttpRequestor.h"
#include "MetadataOverrides.h"
#include "PackageEncrypter.h"
#include "PackageEncryptionMetadata.h"
#include "PackageUploadProgress.h"
#include "PackageUploader.h"
#include "RecordTestSupport.h"
#include "UploadTestSupport.h"
#include "qorcore/AppConfig.h"
#include "qorcore/CurlException.h"
#include "testsupport/CollectionServicePeer.h"
#include "testsupport/CapturedOutput.h"
#include "testsupport/ExpectThrown.h"
#include "testsupport/ScopedEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace QorErrorReporting;
using qortest::UploadTestPackage;
using nlohmann::json;

namespace {

constexpr unsigned kPartSize = 4096;

std::vector<std::string> Kinds(const std::vector<json>& entries, std::size_t from = 0)
{
    std::vector<std::string> kinds;
    for (std::size_t i = from; i < entries.size(); ++i)
        kinds.push_back(entries[i]["kind"]);
    return kinds;
}

class UploaderTest : public qortest::RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        env.UnsetProxies();
        env.Unset("qorcrashreporter_upload_endpoint");
        env.Unset("qorcrashreporter_rsa_endpoint");
        TNetworkAccessManager::SetCustomProxy(nullptr);
    }
    void TearDown() override
    {
        Singleton<HttpRequestor>::SetTestInstance(nullptr);
        MetadataOverrides::GetInstance()->Initialize({});
        AppConfig::GetInstance().SetIsBeta(false);
        RecordTest::TearDown();
    }

    void StartService(const std::vector<std::string>& args = {}, const std::string& settings = "")
    {
        service = std::make_unique<qortest::CollectionServicePeer>(work / "svc", "trusted", args);
        env.Set("SSL_CERT_FILE", service->CaFile());
        Configure("servercrashupload.upload_endpoint: " + service->Url() +
                  "\nservercrashupload.rsa_endpoint: " + service->KeyUrl() + "\n" + settings);
    }

    void Configure(const std::string& settings)
    {
        const std::string path = work / ("config" + std::to_string(++configs) + ".yml");
        qortest::WriteFile(path, "servercrashupload.data.dir: " + dir.str() +
                                     "\nservercrashupload.upload_part_size_in_bytes: " + std::to_string(kPartSize) +
                                     "\nservercrashupload.upload_part_size_minimum_in_bytes: 1\n" + settings);
        config.Initialize(TPath(path));
        Singleton<Config>::SetTestInstance(&config);
        requestor = std::make_unique<HttpRequestor>();
        Singleton<HttpRequestor>::SetTestInstance(requestor.get());
    }

    PackageUploader NewUploader() { return PackageUploader(config.CrashUploadUrl(), customerId); }

    // A saved crash package with a real zip of `contentBytes` random bytes (stored
    // almost as they are, so the zip spans several parts), encrypted with the service's
    // key unless client-side encryption is off.
    std::shared_ptr<UploadTestPackage> NewPackage(std::size_t contentBytes = 10000)
    {
        const std::string name = "worker." + std::to_string(++packages);
        auto package = std::make_shared<UploadTestPackage>(TString::fromStdString(name), PackageType::CrashPackage, true);
        package->SetFilePath(PathOf(name + ".crash-package.started"));
        package->Save();
        std::string content(contentBytes, '\0');
        std::mt19937 random{unsigned(packages)};
        std::generate(content.begin(), content.end(), [&] { return char(random()); });
        qortest::WriteFile(work / (name + ".dmp"), content);
        const TPath zip(dir / (name + ".package.zip"));
        EXPECT_TRUE(fs.ZipFiles(zip, {TPath(work / (name + ".dmp"))}));
        package->SetDataFilePath(PackageDataFile::ZippedPackageFile, zip);
        if (!FeatureFlags::IsOn(kDisableClientSideEncryptionFlag)) {
            auto [keyId, key] = NewUploader().DownloadQorvaneIssueReportingEncryptionPublicKey();
            PackageEncrypter(keyId, key).EncryptPackage(*package);
        }
        return package;
    }

    // The package as the next run reads it from its state file.
    std::shared_ptr<UploadTestPackage> Reloaded(UploadTestPackage& package)
    {
        package.Save();
        return JsonFileSerializedObject::Load<UploadTestPackage>(package.GetFilePath());
    }

    json OnlyUpload()
    {
        const json state = service->State();
        EXPECT_EQ(state["packages"].size(), 1u);
        for (const auto& [id, package] : state["packages"].items())
            for (const auto& [uploadId, upload] : package["uploads"].items())
                return upload;
        return {};
    }

    qortest::TempDir work;
    qortest::ScopedEnv env;
    std::unique_ptr<qortest::CollectionServicePeer> service;
    std::unique_ptr<HttpRequestor> requestor;
    TString customerId = u"customer-1";
    int configs = 0;
    int packages = 0;
};

} // namespace

TEST_F(UploaderTest, UploadsEveryPartAndTheServiceVerifiesTheDecryptedZip)
{
    StartService();
    auto package = NewPackage();
    const std::size_t before = service->Requests().size();
    NewUploader().UploadPackage(*package);

    const auto requests = service->Requests();
    EXPECT_EQ(Kinds(requests, before),
              (std::vector<std::string>{"register", "upload-id", "part-address", "part-upload", "part-address",
                                        "part-upload", "part-address", "part-upload", "complete-address", "complete"}));
    for (const json& entry : requests)
        EXPECT_EQ(entry["headers"]["User-Agent"].get<std::string>().rfind("qorcrashreporter/", 0), 0u);

    const json upload = OnlyUpload();
    EXPECT_TRUE(upload["completed"]);
    EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
    EXPECT_TRUE(upload["encrypted"]);
    EXPECT_EQ(upload["custom_metadata"]["type"], "cash-upload-metadata");
    EXPECT_EQ(upload["customer_id"], "customer-1");
    const auto size = std::filesystem::file_size(dir / (TString(package->GetLocalPackageId()).toStdString() + ".zip.enc"));
    EXPECT_EQ(upload["parts"]["1"]["size"], kPartSize);
    EXPECT_EQ(upload["parts"]["3"]["size"], size - 2 * kPartSize);

    // The records hold what a later run needs: the remote id and every tag.
    EXPECT_EQ(package->GetRemotePackageId().toStdString(), upload["crash_id"]);
    const auto progress = package->GetUploadedPartsData();
    EXPECT_EQ(progress->GetUploadId().toStdString(), upload["upload_id"]);
    ASSERT_EQ(progress->GetPartNumToTagMap()->size(), 3u);
    EXPECT_EQ(progress->GetPartNumToTagMap()->at(2).toStdString(), upload["parts"]["2"]["etag"]);
}

TEST_F(UploaderTest, AFailedPartResumesWithTheMissingPartsOnly)
{
    StartService();
    auto package = NewPackage();
    service->AddFault({{"kind", "part-upload"}, {"nth", 2}, {"action", "status"}, {"status", 503}});
    const auto e = qortest::ExpectThrown<HTTPException>([&] { NewUploader().UploadPackage(*package); });
    EXPECT_EQ(e.GetCode(), 503);
    EXPECT_EQ(e.GetError().GetId(), 0x6C550FB3u);
    EXPECT_TRUE(e.GetMessage().startsWith(u"Network error (HTTP code: '503') occurred in contacting crash upload server"));
    EXPECT_TRUE(e.GetMessage().contains(u"Server response: '{\"error\": \"injected\", \"status\": 503}'"))
        << e.GetMessage().toStdString();
    // The part's address is named without the values of its signed query.
    const std::string target = service->Requests("part-upload").back()["target"];
    EXPECT_TRUE(e.GetMessage().contains(u"X-Qor-Credential=***&X-Qor-Signature=***')")) << e.GetMessage().toStdString();
    EXPECT_FALSE(e.GetMessage().contains(TString::fromStdString(target.substr(target.find('?'))))) << target;
    EXPECT_EQ(package->GetUploadedPartsData()->GetPartNumToTagMap()->size(), 1u);

    // The next run: no registration, no new upload id, parts 2 and 3, the completion.
    const auto next = Reloaded(*package);
    EXPECT_TRUE(next->IsPartiallyUploaded());
    const std::size_t before = service->Requests().size();
    NewUploader().UploadPackage(*next);
    EXPECT_EQ(Kinds(service->Requests(), before),
              (std::vector<std::string>{"part-address", "part-upload", "part-address", "part-upload",
                                        "complete-address", "complete"}));
    const json upload = OnlyUpload();
    EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
    EXPECT_EQ(upload["parts"]["1"]["puts"], 1);
}

TEST_F(UploaderTest, ACompletionRefusedForGoodIsNotResumedButStartedAfresh)
{
    StartService();
    struct Case {
        json fault;
        int code;
        bool afresh;
    } const cases[] = {
        // One part's reply named a tag the service never gave: resending it can never succeed.
        {{{"kind", "part-upload"}, {"nth", 2}, {"action", "header"}, {"name", "ETag"}, {"value", "\"0000bogus\""}},
         400, true},
        {{{"kind", "complete"}, {"action", "status"}, {"status", 404}}, 404, true},
        // Refusals that say "later", not "never": the parts sent stay.
        {{{"kind", "complete"}, {"action", "status"}, {"status", 503}}, 503, false},
        {{{"kind", "complete"}, {"action", "status"}, {"status", 429}}, 429, false},
        // A success status whose body is an error document: the completion failed after all,
        // whatever encoding the document declares, and however much white space comes first
        // (a body past what a reply may hold is no result document either).
        {{{"kind", "complete"}, {"action", "error-document"}}, 200, false},
        // The service writes the document in the encoding it declares: little-endian after a
        // byte-order mark, and big-endian without one.
        {{{"kind", "complete"}, {"action", "error-document"}, {"declared", "UTF-16"}}, 200, false},
        {{{"kind", "complete"}, {"action", "error-document"}, {"declared", "UTF-16BE"}}, 200, false},
        {{{"kind", "complete"}, {"action", "error-document"}, {"pad", 2 << 20}}, 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        auto package = NewPackage();
        const TString name = package->GetPackageName();
        service->AddFault(c.fault);
        const auto e = qortest::ExpectThrown<HTTPException>([&] { NewUploader().UploadPackage(*package); });
        EXPECT_EQ(e.GetCode(), c.code);
        service->ClearFaults();
        EXPECT_EQ(std::filesystem::exists(dir / (name.toStdString() + ".uploaded.parts")), !c.afresh);

        const auto next = Reloaded(*package);
        EXPECT_EQ(next->IsPartiallyUploaded(), !c.afresh);
        const std::size_t before = service->Requests().size();
        NewUploader().UploadPackage(*next);
        const std::vector<std::string> resumed{"complete-address", "complete"};
        const std::vector<std::string> fresh{"upload-id",   "part-address",     "part-upload", "part-address",
                                             "part-upload", "part-address",     "part-upload", "complete-address",
                                             "complete"};
        EXPECT_EQ(Kinds(service->Requests(), before), c.afresh ? fresh : resumed);
        // The refused upload stays open at the service; a fresh start completes a new one.
        const json uploads = service->State()["packages"][next->GetRemotePackageId().toStdString()]["uploads"];
        EXPECT_EQ(uploads.size(), c.afresh ? 2u : 1u);
        const json upload = uploads[next->GetUploadedPartsData()->GetUploadId().toStdString()];
        EXPECT_TRUE(upload["completed"]);
        EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
    }
}

// Every failure quotes the reason the reply gives, a refusal (4xx) as a server error (5xx): an
// object store's <Error> document by its code and message alone (the rest of it names the
// request's signed address), any other body cut to 2 KiB. Before, a refusal quoted nothing, so
// EntityTooSmall or NoSuchUpload appeared nowhere.
TEST_F(UploaderTest, EveryFailureQuotesTheStoresReason)
{
    StartService();
    struct Case {
        json fault;
        int code;
        std::uint32_t site;
        std::string response;
        std::string storeCode;
    } const cases[] = {
        {{{"kind", "part-upload"}, {"nth", 2}, {"action", "store-error"}, {"status", 403}, {"code", "AccessDenied"},
          {"message", "Access Denied"}},
         403, 0x6C55F612, "AccessDenied (Access Denied)", "AccessDenied"},
        {{{"kind", "part-upload"}, {"action", "store-error"}, {"status", 503}, {"code", "SlowDown"},
          {"message", "Please reduce your request rate."}},
         503, 0x6C550FB3, "SlowDown (Please reduce your request rate.)", "SlowDown"},
        {{{"kind", "complete"}, {"action", "store-error"}, {"status", 400}, {"code", "EntityTooSmall"},
          {"message", ""}},
         400, 0x6C55F612, "EntityTooSmall", "EntityTooSmall"},
        {{{"kind", "register"}, {"action", "status"}, {"status", 409}, {"body", "not now"}}, 409, 0x6C55F612, "not now",
         ""},
        {{{"kind", "upload-id"}, {"action", "status"}, {"status", 400}, {"body", std::string(3000, 'y')}}, 400,
         0x6C55F612, std::string(2048, 'y') + "...", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        auto package = NewPackage();
        service->AddFault(c.fault);
        const auto e = qortest::ExpectThrown<HTTPException>([&] { NewUploader().UploadPackage(*package); });
        service->ClearFaults();
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(e.GetError().GetId(), c.site);
        EXPECT_TRUE(e.GetMessage().endsWith(TString::fromStdString("Server response: '" + c.response + "'")))
            << e.GetMessage().toStdString();
        EXPECT_EQ(e.GetStoreCode().toStdString(), c.storeCode);
        // The document names the part's signed address; only its code and message are told.
        EXPECT_FALSE(e.GetMessage().contains(u"<Resource>")) << e.GetMessage().toStdString();
        for (const json& entry : service->Requests("part-upload")) {
            const std::string target = entry["target"];
            EXPECT_FALSE(e.GetMessage().contains(TString::fromStdString(target.substr(target.find('?')))));
        }
    }
}

// An upload the service no longer has is told apart from other failures: a 404 for a part's
// address, a part or the completion's address or the completion, and a store's NoSuchUpload in
// any reply. Its progress record goes, so the package is sent with a new upload (UploadClient
// does that in the same attempt). Other refusals keep what was sent, unless the completion is
// refused for good (a part under the store's least, a part it knows under another tag), which
// the next attempt begins anew. Before, a dead upload was kept and resumed into again until its
// package was given up.
TEST_F(UploaderTest, AnUploadTheServiceNoLongerHasIsForgotten)
{
    StartService();
    struct Case {
        json fault;
        bool gone;
        bool recordKept;
    } const cases[] = {
        {{{"kind", "part-address"}, {"nth", 2}, {"action", "status"}, {"status", 404}}, true, false},
        {{{"kind", "part-upload"}, {"nth", 2}, {"action", "abort-upload"}}, true, false},
        {{{"kind", "complete-address"}, {"action", "status"}, {"status", 404}}, true, false},
        {{{"kind", "complete"}, {"action", "abort-upload"}}, true, false},
        {{{"kind", "complete"}, {"action", "error-document"}, {"code", "NoSuchUpload"}}, true, false},
        // A part refused with InvalidPart is just refused; so is a completion the store wants later
        // (of an upload this run began: see UploadClientTest for one an earlier run began).
        {{{"kind", "part-upload"}, {"action", "store-error"}, {"code", "InvalidPart"}}, false, true},
        {{{"kind", "complete"}, {"action", "abort-upload"}, {"status", 500}, {"code", "InternalError"}}, false, true},
        // Refused for good, but not for a missing upload: the next attempt starts afresh.
        {{{"kind", "complete"}, {"action", "store-error"}, {"code", "EntityTooSmall"}}, false, false},
        {{{"kind", "complete"}, {"action", "store-error"}, {"code", "InvalidPart"}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        auto package = NewPackage();
        const std::string record = dir / (package->GetPackageName().toStdString() + ".uploaded.parts");
        service->AddFault(c.fault);
        bool gone = false;
        try {
            NewUploader().UploadPackage(*package);
            ADD_FAILURE() << "no failure";
        } catch (const PackageUploader::UploadGone&) {
            gone = true;
        } catch (const HTTPException&) {
        }
        service->ClearFaults();
        EXPECT_EQ(gone, c.gone);
        EXPECT_EQ(std::filesystem::exists(record), c.recordKept);
        EXPECT_EQ(Reloaded(*package)->IsPartiallyUploaded(), c.recordKept);
    }
}

// A bandwidth limit under which a part takes longer to send than the PUT time-out allows:
// the run warns at its start, and the part's time-out is stretched by the time the limit
// needs, where every attempt timed out until the package was given up.
TEST_F(UploaderTest, APartTheBandwidthLimitSlowsPastThePutTimeOutStillArrives)
{
    StartService({}, "servercrashupload.upload_part_size_in_bytes: 65536\n"
                     "servercrashupload.upload_bandwidth_limit_in_bytes: 16384\n"
                     "servercrashupload.http_put_timeout_in_minutes: 0.03\n");
    auto package = NewPackage(60000);
    const std::string out = qortest::StdoutOf([&] { NewUploader().UploadPackage(*package); });
    EXPECT_NE(out.find("At the upload bandwidth limit of 16384 bytes a second a part of 65536 bytes takes 4.0 s to "
                       "send, longer than the PUT time-out of 1.8 s"),
              std::string::npos)
        << out;
    const json upload = OnlyUpload();
    EXPECT_TRUE(upload["completed"]);
    EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
}

TEST_F(UploaderTest, AResumedUploadRefusesAFileThatChanged)
{
    StartService();
    auto package = NewPackage();
    service->AddFault({{"kind", "part-upload"}, {"nth", 2}, {"action", "status"}, {"status", 500}});
    EXPECT_THROW(NewUploader().UploadPackage(*package), HTTPException);
    const auto next = Reloaded(*package);
    std::ofstream(next->GetUploadPackagePath().ToUtf8(), std::ios::app) << "more";

    const std::size_t before = service->Requests().size();
    const auto e = qortest::ExpectThrown<QorvaneException>([&] { NewUploader().UploadPackage(*next); });
    EXPECT_EQ(e.GetError().GetId(), 0x7B3E9C02u);
    EXPECT_TRUE(e.GetMessage().contains(u"upload was started for")) << e.GetMessage().toStdString();
    EXPECT_EQ(service->Requests().size(), before) << "nothing is sent for a changed file";
}

TEST_F(UploaderTest, AwkwardIdsHostileTagsAndAnEndpointWithAPath)
{
    // Ids that need percent-encoding, tags that need XML escaping, addresses signed with
    // reserved characters that must go back byte for byte.
    StartService({"--awkward-ids", "--etag-style", "xml-hostile", "--base-path", "/collect"});
    customerId = u"cust ä/&=?#";
    auto package = NewPackage();
    NewUploader().UploadPackage(*package);
    const json upload = OnlyUpload();
    EXPECT_TRUE(upload["verification"]["ok"]) << upload["verification"];
    EXPECT_EQ(upload["customer_id"], "cust ä/&=?#");
    EXPECT_EQ(package->GetUploadedPartsData()->GetPartNumToTagMap()->at(1).toStdString(), upload["parts"]["1"]["etag"]);
}

TEST_F(UploaderTest, RepliesThatCannotBeUsedFailThePackage)
{
    StartService();
    struct Case {
        json fault;
        std::string message;
        std::uint32_t site;
    } const cases[] = {
        {{{"kind", "register"}, {"action", "body"}, {"body", "[1]"}},
         "Unable to retrieve JSON data from network reply. Reply: '[1]'", 0xF88E591E},
        {{{"kind", "register"}, {"action", "body"}, {"body", "{\"id\": \"x\"}"}},
         "Entry 'crash_id' not found in response", 0x8F23B71A},
        {{{"kind", "upload-id"}, {"action", "bad-json"}},
         "Unable to retrieve JSON data from network reply. Reply: '{\"upload_id\": \"trunc'", 0xF88E591E},
        {{{"kind", "part-address"}, {"action", "body"}, {"body", "{\"location\": \"file:///etc/passwd\"}"}},
         "The collection service answered with an unusable upload location: 'file:///etc/passwd'", 0x7B3E9C03},
        {{{"kind", "complete-address"}, {"action", "body"}, {"body", "{\"location\": \"no address\"}"}},
         "The collection service answered with an unusable upload location: 'no address'", 0x7B3E9C03},
        // Nothing of a package goes in clear when the service is reached over TLS.
        {{{"kind", "part-address"}, {"action", "body"},
          {"body", "{\"location\": \"http://127.0.0.1:9/store/t/1?X-Qor-Signature=s3cret\"}"}},
         "The collection service answered with an upload location whose scheme 'http' is not the service's "
         "'https': 'http://127.0.0.1:9/store/t/1?X-Qor-Signature=***'",
         0x7B3E9D01},
        {{{"kind", "complete-address"}, {"action", "body"}, {"body", "{\"location\": \"HTTP://127.0.0.1:9/c\"}"}},
         "The collection service answered with an upload location whose scheme 'http' is not the service's "
         "'https': 'http://127.0.0.1:9/c'",
         0x7B3E9D01},
        {{{"kind", "part-upload"}, {"action", "header"}, {"name", "ETag"}, {"value", ""}},
         "The collection service returned no tag for part '1'.", 0x7B3E9C01},
        {{{"kind", "part-upload"}, {"action", "header"}, {"name", "ETag"}, {"value", nullptr}},
         "The collection service returned no tag for part '1'.", 0x7B3E9C01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto package = NewPackage(100);
        service->AddFault(c.fault);
        const auto e = qortest::ExpectThrown<QorvaneException>([&] { NewUploader().UploadPackage(*package); });
        EXPECT_EQ(e.GetMessage().toStdString(), c.message);
        EXPECT_EQ(e.GetError().GetId(), c.site);
        // A part without its tag is not recorded: the next run sends it again.
        if (c.site == 0x7B3E9C01) {
            EXPECT_TRUE(package->GetUploadedPartsData()->GetPartNumToTagMap()->empty());
        }
        service->ClearFaults();
    }
}

TEST_F(UploaderTest, KeyDownloadAndItsFailures)
{
    StartService();
    auto [keyId, key] = NewUploader().DownloadQorvaneIssueReportingEncryptionPublicKey();
    EXPECT_EQ(keyId.toStdString(), service->KeyId());
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(key.back(), 0) << "the PEM text is followed by one zero byte";
    EXPECT_EQ(std::string(key.begin(), key.end() - 1), service->PublicKeyPem());

    // A server error quotes the body, cut to 2 KiB; so does a refusal.
    service->AddFault({{"kind", "key"}, {"action", "status"}, {"status", 502}, {"body", std::string(5000, 'x')}});
    auto e = qortest::ExpectThrown<HTTPException>([&] { NewUploader().DownloadQorvaneIssueReportingEncryptionPublicKey(); });
    EXPECT_TRUE(e.GetMessage().endsWith(u"Server response: '" + TString(2048, u'x') + u"...'"));
    service->AddFault({{"kind", "key"}, {"action", "status"}, {"status", 404}, {"body", "no key here"}});
    e = qortest::ExpectThrown<HTTPException>([&] { NewUploader().DownloadQorvaneIssueReportingEncryptionPublicKey(); });
    EXPECT_EQ(e.GetError().GetId(), 0x6C55F612u);
    EXPECT_EQ(e.GetMessage().toStdString(),
              "Network error (HTTP code: '404') occurred in contacting crash upload server (URL: '" + service->KeyUrl() +
                  "'). Error message: '" + e.GetResult().toStdString() + "'. Server response: 'no key here'");

    // No reply within the time-out (300 ms). Only this request has so short a one: a busy machine
    // may take longer than that over a reply that does come.
    const std::string endpoints = "servercrashupload.upload_endpoint: " + service->Url() +
                                  "\nservercrashupload.rsa_endpoint: " + service->KeyUrl() + "\n";
    Configure(endpoints + "servercrashupload.http_get_timeout_in_minutes: 0.005\n");
    service->AddFault({{"kind", "key"}, {"action", "delay"}, {"seconds", 3}});
    e = qortest::ExpectThrown<HTTPException>([&] { NewUploader().DownloadQorvaneIssueReportingEncryptionPublicKey(); });
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_EQ(e.GetResult().toStdString(), "Network request timed out.");
    EXPECT_EQ(e.GetMessage().toStdString(), "Network error occurred in contacting crash upload server (URL: '" +
                                                service->KeyUrl() + "'). Error message: 'Network request timed out.'");
    Configure(endpoints);

    // A reply without the key's identifier is of no use.
    service->AddFault({{"kind", "key"}, {"action", "header"}, {"name", "key-id"}, {"value", nullptr}});
    const auto missing = qortest::ExpectThrown<QorvaneException>(
        [&] { NewUploader().DownloadQorvaneIssueReportingEncryptionPublicKey(); });
    EXPECT_EQ(missing.GetError().GetId(), 0x7B3E9C04u);

    // A transport failure keeps its type and real cause, led by the key address.
    Configure("servercrashupload.rsa_endpoint: https://127.0.0.1:9/crash/key\n");
    const auto refused = qortest::ExpectThrown<CurlException>(
        [&] { NewUploader().DownloadQorvaneIssueReportingEncryptionPublicKey(); });
    EXPECT_EQ(refused.GetMessages().front().toStdString(),
              "Error occurred with the code 7 trying to download the Qorvane RSA public key from "
              "'https://127.0.0.1:9/crash/key'.");
    EXPECT_GE(refused.GetMessages().size(), 2u);
}

TEST_F(UploaderTest, AnEmptyFileSendsOnlyTheCompletion)
{
    FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
    StartService();
    auto package = std::make_shared<UploadTestPackage>(u"empty", PackageType::CrashPackage, true);
    package->SetFilePath(PathOf("empty.crash-package.started"));
    package->Save();
    qortest::WriteFile(dir / "empty.package.zip", "");
    package->SetDataFilePath(PackageDataFile::ZippedPackageFile, PathOf("empty.package.zip"));

    // The service refuses an empty upload as no zip; what matters is what was asked.
    EXPECT_THROW(NewUploader().UploadPackage(*package), HTTPException);
    EXPECT_EQ(Kinds(service->Requests()), (std::vector<std::string>{"register", "upload-id", "complete-address", "complete"}));
    EXPECT_EQ(OnlyUpload()["encrypted"], false);
}

TEST_F(UploaderTest, UnsupportedPackageTypeBeforeAnyRequest)
{
    Configure("servercrashupload.upload_endpoint: https://127.0.0.1:9\n");
    auto uploader = NewUploader();
    const auto e = qortest::ExpectThrown<QorvaneException>(
        [&] { uploader.GetRemotePackageIdFromServer(static_cast<PackageType>(3)); });
    EXPECT_EQ(e.GetMessage().toStdString(), "Package type is unsupported.");
    EXPECT_EQ(e.GetError().GetId(), 0x8F2301D9u);
}

TEST_F(UploaderTest, MetadataDocument)
{
    Configure("");
    auto package = std::make_shared<UploadTestPackage>(u"worker.1", PackageType::CrashPackage, true);
    package->SetFilePath(PathOf("worker.1.crash-package.started"));
    package->Save();
    PackageEncryptionMetadata record(u"k1", u"AES/GCM/NoPadding", u"RSAES-OAEP", 42, {1}, {2}, {3}, {}, {4}, {});
    record.SetFilePath(PathOf("worker.1.zip.qormeta"));
    record.Save();
    const std::string head = "{\"client-issue-id\":\"worker.1\",\"client-product-build\":\"2024.1.7\","
                             "\"client-product-type\":\"Server\",\"client-channel\":\"External\",\"system-os\":\"Linux\","
                             "\"system-os-version\":\"6.1.0\",\"system-os-arch\":\"x86_64\",";
    const std::string encryption = "\"enc-key-id\":\"k1\",\"enc-cek-alg\":\"AES/GCM/NoPadding\",\"enc-wrap-alg\":"
                                   "\"RSAES-OAEP\",\"enc-unencrypted-content-length\":42,\"enc-key\":\"AQ==\","
                                   "\"enc-iv\":\"Ag==\",\"enc-tag\":\"Aw==\"}";
    const std::string crashMetadata =
        "\"type\":\"cash-upload-metadata\",\"data\":{\"host\":\"build-host\",\"domain\":\"example.test\","
        "\"process\":\"worker\"}}";
    auto uploader = NewUploader();

    // Encryption on: the encryption record follows the eight client fields.
    package->SetDataFilePath(PackageDataFile::QorEncryptionMetadataFile, record.GetFilePath());
    AppConfig::GetInstance().SetIsBeta(true);
    EXPECT_EQ(uploader.GenerateUploadMetadata(*package).toStdString(),
              head + "\"client-product-beta\":true," + encryption);

    // Encryption off and the package not encrypted: its metadata record instead.
    FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
    EXPECT_EQ(uploader.GenerateUploadMetadata(*package).toStdString(),
              head + "\"client-product-beta\":true," + crashMetadata);
    // ... and encrypted all the same: the encryption record.
    package->SetDataFilePath(PackageDataFile::EncryptedPackageFile, PathOf("worker.1.zip.enc"));
    EXPECT_EQ(uploader.GenerateUploadMetadata(*package).toStdString(),
              head + "\"client-product-beta\":true," + encryption);

    // Overrides win; a beta override other than "true" means false.
    MetadataOverrides::GetInstance()->Initialize(
        {u"issue-9", u"9.9", u"Desktop", u"Beta", u"Windows", u"10.0.1", u"arm64", u"False"});
    EXPECT_EQ(uploader.GenerateUploadMetadata(*package).toStdString(),
              "{\"client-issue-id\":\"issue-9\",\"client-product-build\":\"9.9\",\"client-product-type\":\"Desktop\","
              "\"client-channel\":\"Beta\",\"system-os\":\"Windows\",\"system-os-version\":\"10.0.1\","
              "\"system-os-arch\":\"arm64\",\"client-product-beta\":false," +
                  encryption);
}

TEST_F(UploaderTest, CompletionDocumentListsPartsInOrderWithEscapedTags)
{
    Configure("");
    auto uploader = NewUploader();
    auto parts = std::make_shared<PackageUploader::PartMap>();
    EXPECT_EQ(uploader.GenerateXmlForCompleteUpload(parts).toStdString(),
              "<CompleteMultipartUpload></CompleteMultipartUpload>");
    (*parts)[10] = u"\"a&b\"";
    (*parts)[2] = u"<x>'y'";
    EXPECT_EQ(uploader.GenerateXmlForCompleteUpload(parts).toStdString(),
              "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>&lt;x&gt;&apos;y&apos;</ETag></Part>"
              "<Part><PartNumber>10</PartNumber><ETag>&quot;a&amp;b&quot;</ETag></Part></CompleteMultipartUpload>");
}
