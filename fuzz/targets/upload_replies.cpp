// The collection service's replies as the uploader reads them: status lines, headers
// ("key-id", "etag"), JSON bodies ("crash_id", "upload_id", "location") and bodies
// quoted in errors, through the network layer's own request and reply code.
//
// Input: raw HTTP responses separated by a line "--next-reply--"; they answer the
// uploader's requests in order, in the process (CannedHttpTransport reads each as a
// client reads it off the connection; a request beyond them finds the connection closed).
// The first answers the public-key download: with a usable key the package is
// encrypted, otherwise client-side encryption is switched off. Then the package (a logs
// package of "send-logs", made once and restored from its files for every input) is
// uploaded, and resumed while replies are left (at most three attempts, as runs would).
// Nothing leaves the process, whatever host a location names.

#include "CannedHttpTransport.h"
#include "Config.h"
#include "FuzzSupport.h"
#include "HttpRequestor.h"
#include "JsonFileSerializedObject.h"
#include "Json.h"
#include "LogPackageMetadata.h"
#include "LogsPackage.h"
#include "PackageEncrypter.h"
#include "PackageUploader.h"
#include "qorcore/TNetworkAccessManager.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorsys/QorvaneException.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

using namespace QorErrorReporting;

namespace {

// Where the configuration sends the uploader; no such host exists.
const std::string kService = "http://collect.invalid";

// The uploader's promises about what it sends, whatever the service answered: every
// address it builds on the endpoint keeps its shape (ids and names percent-encoded, one
// fixed query), and the completion names each part by a non-empty, XML-escaped tag.
// (Parts and the completion go to locations the service named, which are its own.)
void CheckRequests(const std::vector<qorfuzz::CannedHttpTransport::SentRequest>& requests, const std::string& endpoint)
{
    for (const auto& request : requests) {
        const bool completion = request.body.rfind("<CompleteMultipartUpload>", 0) == 0;
        if (request.method != "PUT" && !completion && request.url.rfind(endpoint, 0) == 0) {
            const std::string rest = request.url.substr(endpoint.size());
            const std::size_t query = rest.find('?');
            const std::string path = rest.substr(0, query);
            const auto segments = std::count(path.begin(), path.end(), '/');
            const bool unreservedOnly = path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789-._~%/") == std::string::npos;
            if (query == std::string::npos || rest.substr(query) != "?customerId=customer-7" || !unreservedOnly ||
                (segments != 0 && segments != 3 && segments != 4 && segments != 5))
                qorfuzz::Finding("an address lost its shape: " + request.url);
        }
        if (!completion)
            continue;
        for (std::size_t at = request.body.find("<ETag>"); at != std::string::npos;
             at = request.body.find("<ETag>", at + 1)) {
            const std::size_t end = request.body.find("</ETag>", at);
            const std::string tag = request.body.substr(at + 6, end - at - 6);
            bool escaped = !tag.empty() && end != std::string::npos && tag.find_first_of("<>\"'") == std::string::npos;
            for (std::size_t amp = tag.find('&'); escaped && amp != std::string::npos; amp = tag.find('&', amp + 1))
                escaped = tag.compare(amp, 5, "&amp;") == 0 || tag.compare(amp, 4, "&lt;") == 0 ||
                          tag.compare(amp, 4, "&gt;") == 0 || tag.compare(amp, 6, "&quot;") == 0 ||
                          tag.compare(amp, 6, "&apos;") == 0;
            if (!escaped)
                qorfuzz::Finding("the completion names a part by an empty or unescaped tag: " + request.body);
        }
    }
}

const TUUID kLocalId(TString(u"1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
std::shared_ptr<qorfuzz::CannedHttpTransport> g_service;
Config* g_config = nullptr;

// The package every input uploads: a logs package of "send-logs" with its metadata
// record, made once; each input starts from its files (path under the root, bytes).
std::vector<std::pair<std::string, std::string>> g_packageFiles;
TPath g_packagePath;

void MakePackage()
{
    auto& sandbox = qorfuzz::Sandbox::Get();
    sandbox.Reset();
    const std::string zip = sandbox.Write("data/logs.zip", std::string(100, 'z'));
    const auto package = LogsPackage::CreateLogsPackage(TPath(sandbox.Data() + "/logs.zip.logs-package"),
                                                        TString::fromStdString(zip), kLocalId);
    LogPackageMetadata metadata(LogsType::HealthCheck, u"00123", u"a@b.co", kLocalId, u"corp.example");
    metadata.SetFilePath(TPath(sandbox.Data() + "/logs.zip.logs-package.metadata"));
    metadata.Save();
    package->SetDataFilePath(PackageDataFile::PackageMetadataFile, metadata.GetFilePath());
    g_packagePath = package->GetFilePath();
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.Data())) {
        std::ifstream in(entry.path(), std::ios::binary);
        g_packageFiles.emplace_back("data/" + entry.path().filename().string(),
                                    std::string(std::istreambuf_iterator<char>(in), {}));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    auto& sandbox = qorfuzz::Sandbox::Get();
    g_service = std::make_shared<qorfuzz::CannedHttpTransport>();
    TNetworkAccessManager::SetTransport(g_service);
    // Parts of 40 bytes: the zip below is uploaded in three.
    const std::string path =
        sandbox.Write("upload.yml", "servercrashupload.data.dir: " + sandbox.Data() +
                                        "\nservercrashupload.log.dir: " + sandbox.Logs() +
                                        "\nservercrashupload.dump.dirs: " + sandbox.Dumps() +
                                        "\nservercrashupload.upload_endpoint: " + kService + "/collect" +
                                        "\nservercrashupload.rsa_endpoint: " + kService + "/crash/key" +
                                        "\nservercrashupload.http_get_timeout_in_minutes: 0.1" +
                                        "\nservercrashupload.http_post_timeout_in_minutes: 0.1" +
                                        "\nservercrashupload.http_put_timeout_in_minutes: 0.1" +
                                        "\nservercrashupload.upload_part_size_in_bytes: 40" +
                                        "\nservercrashupload.upload_part_size_minimum_in_bytes: 1\n");
    g_config = new Config();
    g_config->Initialize(TPath(path));
    Singleton<Config>::SetTestInstance(g_config);
    static HttpRequestor requestor;
    Singleton<HttpRequestor>::SetTestInstance(&requestor);
    MakePackage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& sandbox = qorfuzz::Sandbox::Get();
    sandbox.Reset();
    g_service->Serve(qorfuzz::Split(qorfuzz::AsText(data, size), "\n--next-reply--\n"));

    for (const auto& [relative, bytes] : g_packageFiles)
        sandbox.Write(relative, bytes);
    const auto package = JsonFileSerializedObject::Load<LogsPackage>(g_packagePath);

    PackageUploader uploader(g_config->CrashUploadUrl(), u"customer-7");
    FeatureFlags::GetMutable().Disable(kDisableClientSideEncryptionFlag);
    try {
        const auto [keyId, key] = uploader.DownloadQorvaneIssueReportingEncryptionPublicKey();
        PackageEncrypter(keyId, key).EncryptPackage(*package);
    } catch (const QorvaneException&) {
        FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
    }
    for (int attempt = 0; attempt < 3 && g_service->HasResponses(); ++attempt) {
        try {
            uploader.UploadPackage(*package);
            break;
        } catch (const QorvaneException&) {
        } catch (const Json::TypeError&) {
        }
    }
    FeatureFlags::GetMutable().Disable(kDisableClientSideEncryptionFlag);
    CheckRequests(g_service->Requests(), kService + "/collect/");
    g_service->Serve({});
    return 0;
}
