// The collection service's replies as the uploader reads them: status lines, headers
// ("key-id", "etag"), JSON bodies ("crash_id", "upload_id", "location") and bodies
// quoted in errors, over a real HTTP exchange on the loopback interface.
//
// Input: raw HTTP responses separated by a line "--next-reply--"; a small local
// service answers the uploader's requests with them in order (a request beyond them
// gets its connection closed). The first answers the public-key download: with a
// usable key the package is encrypted, otherwise client-side encryption is switched
// off. Then the package (a logs package of "send-logs") is uploaded, and resumed while
// replies are left (at most three attempts, as runs would). The service is also the
// configured proxy, so an upload location naming any host still reaches it and nothing
// leaves the machine.

#include "Config.h"
#include "FuzzSupport.h"
#include "HttpRequestor.h"
#include "Json.h"
#include "LogPackageMetadata.h"
#include "LogsPackage.h"
#include "PackageEncrypter.h"
#include "PackageUploader.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorsys/QorvaneException.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <strings.h>
#include <thread>

using namespace QorErrorReporting;

namespace {

constexpr int kIoTimeoutMs = 2000;
constexpr std::size_t kMaxRequestBytes = 1 << 20;

// Answers each connection's one request with the next canned reply, then closes it.
class CannedService {
public:
    CannedService()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 64) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            qorfuzz::Finding(std::string("the local service cannot listen: ") + std::strerror(errno));
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }

    int Port() const { return m_port; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // One request as it arrived: the request line's method and target, and the body.
    struct Request {
        std::string method;
        std::string target;
        std::string body;
    };

    void Serve(const std::vector<std::string_view>& replies)
    {
        std::lock_guard lock(m_mutex);
        m_replies.assign(replies.begin(), replies.end());
        m_requests.clear();
    }
    std::vector<Request> Requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    bool HasReplies()
    {
        std::lock_guard lock(m_mutex);
        return !m_replies.empty();
    }

private:
    void Run()
    {
        for (;;) {
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            Answer(connection);
            ::close(connection);
        }
    }

    // Waits up to the I/O time-out for something to read; false on time-out or error.
    static bool Readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, kIoTimeoutMs) == 1;
    }

    static void WriteAll(int fd, std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes.remove_prefix(std::size_t(n));
        }
    }

    // The value of a request header, or empty.
    static std::string Header(const std::string& head, const char* name)
    {
        const std::size_t nameLength = std::strlen(name);
        for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            const std::size_t line = at + 2;
            if (head.size() - line > nameLength && ::strncasecmp(head.c_str() + line, name, nameLength) == 0 &&
                head[line + nameLength] == ':') {
                const std::size_t end = head.find("\r\n", line);
                std::string value = head.substr(line + nameLength + 1, end - line - nameLength - 1);
                value.erase(0, value.find_first_not_of(' '));
                return value;
            }
        }
        return {};
    }

    void Answer(int fd)
    {
        std::string request;
        char buffer[65536];
        std::size_t headEnd;
        while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
            if (request.size() > kMaxRequestBytes || !Readable(fd))
                return;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, std::size_t(n));
        }
        const std::string head = request.substr(0, headEnd + 2);
        if (::strcasecmp(Header(head, "expect").c_str(), "100-continue") == 0)
            WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        const std::size_t bodyLength = std::strtoull(Header(head, "content-length").c_str(), nullptr, 10);
        std::string body = request.substr(headEnd + 4);
        while (body.size() < bodyLength) {
            if (body.size() > kMaxRequestBytes || !Readable(fd))
                return;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            body.append(buffer, std::size_t(n));
        }
        // "METHOD target HTTP/1.1"
        const std::size_t targetAt = head.find(' ') + 1;
        std::string method = head.substr(0, targetAt - 1);
        std::string target = head.substr(targetAt, head.find(' ', targetAt) - targetAt);
        std::string reply;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({std::move(method), std::move(target), std::move(body)});
            if (m_replies.empty())
                return;
            reply = std::move(m_replies.front());
            m_replies.pop_front();
        }
        WriteAll(fd, reply);
        ::shutdown(fd, SHUT_WR);
    }

    int m_listener = -1;
    int m_port = 0;
    std::mutex m_mutex;
    std::deque<std::string> m_replies;
    std::vector<Request> m_requests;
    std::thread m_thread;
};

// The uploader's promises about what it sends, whatever the service answered: every
// address it builds on the endpoint keeps its shape (ids and names percent-encoded, one
// fixed query), and the completion names each part by a non-empty, XML-escaped tag.
// (Parts and the completion go to locations the service named, which are its own.)
void CheckRequests(const std::vector<CannedService::Request>& requests, const std::string& endpoint)
{
    for (const auto& request : requests) {
        const bool completion = request.body.rfind("<CompleteMultipartUpload>", 0) == 0;
        if (request.method != "PUT" && !completion && request.target.rfind(endpoint, 0) == 0) {
            const std::string rest = request.target.substr(endpoint.size());
            const std::size_t query = rest.find('?');
            const std::string path = rest.substr(0, query);
            const auto segments = std::count(path.begin(), path.end(), '/');
            const bool unreservedOnly = path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789-._~%/") == std::string::npos;
            if (query == std::string::npos || rest.substr(query) != "?customerId=customer-7" || !unreservedOnly ||
                (segments != 0 && segments != 3 && segments != 4 && segments != 5))
                qorfuzz::Finding("an address lost its shape: " + request.target);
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
CannedService* g_service = nullptr;
Config* g_config = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    auto& sandbox = qorfuzz::Sandbox::Get();
    // No certificate is trusted: a location the service names with https fails at the
    // handshake (after the proxy's CONNECT reply was read) instead of loading the
    // system's trust store for every input.
    ::setenv("SSL_CERT_FILE", sandbox.Write("trusted.pem", "").c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    g_service = new CannedService();
    const std::string local = g_service->Address();
    // Parts of 40 bytes: the zip below is uploaded in three.
    const std::string path =
        sandbox.Write("upload.yml", "servercrashupload.data.dir: " + sandbox.Data() +
                                        "\nservercrashupload.log.dir: " + sandbox.Logs() +
                                        "\nservercrashupload.dump.dirs: " + sandbox.Dumps() +
                                        "\nservercrashupload.upload_endpoint: http://" + local + "/collect" +
                                        "\nservercrashupload.rsa_endpoint: http://" + local + "/crash/key" +
                                        "\nservercrashupload.proxy_server_host: 127.0.0.1" +
                                        "\nservercrashupload.proxy_server_port: " + std::to_string(g_service->Port()) +
                                        "\nservercrashupload.http_get_timeout_in_minutes: 0.1" +
                                        "\nservercrashupload.http_post_timeout_in_minutes: 0.1" +
                                        "\nservercrashupload.http_put_timeout_in_minutes: 0.1" +
                                        "\nservercrashupload.upload_part_size_in_bytes: 40\n");
    g_config = new Config();
    g_config->Initialize(TPath(path));
    Singleton<Config>::SetTestInstance(g_config);
    static HttpRequestor requestor;
    Singleton<HttpRequestor>::SetTestInstance(&requestor);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& sandbox = qorfuzz::Sandbox::Get();
    sandbox.Reset();
    g_service->Serve(qorfuzz::Split(qorfuzz::AsText(data, size), "\n--next-reply--\n"));

    // A logs package of "send-logs", with its metadata record.
    const std::string zip = sandbox.Write("data/logs.zip", std::string(100, 'z'));
    const auto package = LogsPackage::CreateLogsPackage(TPath(sandbox.Data() + "/logs.zip.logs-package"),
                                                        TString::fromStdString(zip), kLocalId);
    LogPackageMetadata metadata(LogsType::HealthCheck, u"00123", u"a@b.co", kLocalId, u"corp.example");
    metadata.SetFilePath(TPath(sandbox.Data() + "/logs.zip.logs-package.metadata"));
    metadata.Save();
    package->SetDataFilePath(PackageDataFile::PackageMetadataFile, metadata.GetFilePath());

    PackageUploader uploader(g_config->CrashUploadUrl(), u"customer-7");
    FeatureFlags::GetMutable().Disable(kDisableClientSideEncryptionFlag);
    try {
        const auto [keyId, key] = uploader.DownloadQorvaneIssueReportingEncryptionPublicKey();
        PackageEncrypter(keyId, key).EncryptPackage(*package);
    } catch (const QorvaneException&) {
        FeatureFlags::GetMutable().Enable(kDisableClientSideEncryptionFlag);
    }
    for (int attempt = 0; attempt < 3 && g_service->HasReplies(); ++attempt) {
        try {
            uploader.UploadPackage(*package);
            break;
        } catch (const QorvaneException&) {
        } catch (const Json::TypeError&) {
        }
    }
    FeatureFlags::GetMutable().Disable(kDisableClientSideEncryptionFlag);
    CheckRequests(g_service->Requests(), "http://" + g_service->Address() + "/collect/");
    g_service->Serve({});
    return 0;
}
