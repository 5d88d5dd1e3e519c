// The libcurl transport: one easy handle per request, run to its end in the calling
// thread, sharing connections within a session.

#include "qorcore/TNetworkAccessManager.h"
#include "qorcore/TNetworkSession.h"
#include "qorcore/TNetworkTransport.h"
#include "qorsys/TFormat.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Large reads and writes keep a part upload from being bound by calls into the stream.
constexpr long kUploadBufferBytes = 512 * 1024;
constexpr long kMinUploadBufferBytes = 16 * 1024;

using Receiver = TNetworkTransport::Receiver;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t ReadBody(char* out, size_t size, size_t count, void* user)
{
    const size_t got = static_cast<Receiver*>(user)->ReadBody(out, size * count);
    return got == Receiver::kAbort ? CURL_READFUNC_ABORT : got;
}

// libcurl rewinds when it must send the body again (a reused connection that the server
// had closed, an authentication round).
int SeekBody(void* user, curl_off_t offset, int origin)
{
    if (origin != SEEK_SET)
        return CURL_SEEKFUNC_FAIL;
    return static_cast<Receiver*>(user)->RewindBody(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t ReceiveHeader(char* data, size_t size, size_t count, void* user)
{
    return static_cast<Receiver*>(user)->ReceiveHeader(data, size * count) ? size * count : 0;
}

size_t ReceiveBody(char* data, size_t size, size_t count, void* user)
{
    return static_cast<Receiver*>(user)->ReceiveBody(data, size * count) ? size * count : 0;
}

// The body, announced with a Content-Length.
void ApplyBody(CURL* h, const TNetworkTransport::Request& request, Receiver& receiver)
{
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &receiver);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &receiver);
    long bufferBytes = kUploadBufferBytes;
    const std::uint64_t bandwidthLimit = request.request.GetUploadBandwidthLimit();
    if (bandwidthLimit > 0) {
        curl_easy_setopt(h, CURLOPT_MAX_SEND_SPEED_LARGE,
                         curl_off_t(std::min<std::uint64_t>(bandwidthLimit, INT64_MAX)));
        // libcurl paces between buffers: keep a burst to about an eighth of a second's worth.
        bufferBytes = long(std::clamp<std::uint64_t>(bandwidthLimit / 8, kMinUploadBufferBytes, kUploadBufferBytes));
    }
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, bufferBytes);
    if (request.operation == TNetworkReply::Operation::Post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.bodyLength));
    } else {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(request.bodyLength));
    }
}

// The certificates a request trusts, read here and handed to libcurl whole: libcurl names a
// trust file that cannot be read and a handshake the service failed alike (an SSL connect
// error), and only the first is this machine's failure alone. Read once a process, and again
// after a read that failed.
class TrustedCertificates {
public:
    // The bytes of the file at `path`, or null with `error` set.
    const std::string* Get(const std::string& path, std::string& error)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto known = m_files.find(path);
        if (known != m_files.end())
            return &known->second;
        std::string bytes;
        if (!ReadWhole(path, bytes, error))
            return nullptr;
        return &m_files.emplace(path, std::move(bytes)).first->second;
    }

private:
    // A bundle of every public authority is well under a megabyte; a file past this is no bundle.
    static constexpr size_t kMostTrustedBytes = 64 * 1024 * 1024;

    static bool ReadWhole(const std::string& path, std::string& bytes, std::string& error)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = std::strerror(errno);
            return false;
        }
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got > 0 && bytes.size() + size_t(got) > kMostTrustedBytes) {
                error = "larger than " + std::to_string(kMostTrustedBytes) + " bytes";
                ::close(fd);
                return false;
            }
            if (got > 0) {
                bytes.append(buffer, size_t(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                error = std::strerror(errno);
            ::close(fd);
            return got == 0;
        }
    }

    std::mutex m_mutex;
    // Never shrinks: libcurl reads the bytes in place (CURL_BLOB_NOCOPY) while a request runs.
    std::map<std::string, std::string> m_files;
};

TrustedCertificates& Trusted()
{
    // Never destroyed: requests may run while the process ends.
    static auto* trusted = new TrustedCertificates();
    return *trusted;
}

// TLS: the system's trust store, or the file and directory of OpenSSL's environment
// variables, which libcurl does not read by itself. The trust file (the system's bundle
// when no variable names one) is read here (TrustedCertificates); returns why it could not
// be, or nothing.
std::string ApplyCertificatePolicy(CURL* h, bool allowInvalid)
{
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, allowInvalid ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, allowInvalid ? 0L : 2L);
    const char* caDir = std::getenv("SSL_CERT_DIR");
    if (caDir && *caDir)
        curl_easy_setopt(h, CURLOPT_CAPATH, caDir);
    if (allowInvalid)
        return {};
    const char* caFile = std::getenv("SSL_CERT_FILE");
    if (!caFile || !*caFile)
        curl_easy_getinfo(h, CURLINFO_CAINFO, &caFile);
    if (!caFile || !*caFile)
        return {};
    std::string error;
    const std::string* bytes = Trusted().Get(caFile, error);
    if (!bytes)
        return "cannot read the trusted certificates " + std::string(caFile) + ": " + error;
    curl_blob blob{};
    blob.data = const_cast<char*>(bytes->data());
    blob.len = bytes->size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    return {};
}

// A configured proxy serves every request, whatever no_proxy says; without one libcurl
// reads the proxy environment variables. libcurl copies the texts it is given.
void ApplyProxy(CURL* h, const QNetworkProxy* proxy)
{
    if (!proxy)
        return;
    if (proxy->type() == QNetworkProxy::NoProxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        return;
    }
    const QByteArray host = proxy->hostName().toUtf8();
    const QByteArray url = "http://" + (host.contains(':') ? "[" + host + "]" : host);
    curl_easy_setopt(h, CURLOPT_PROXY, url.constData());
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (proxy->port() > 0)
        curl_easy_setopt(h, CURLOPT_PROXYPORT, long(proxy->port()));
    if (!proxy->user().isEmpty()) {
        // Offered when the proxy asks for them, in the scheme it asks for.
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->user().toUtf8().constData());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password().toUtf8().constData());
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, long(CURLAUTH_ANY));
    }
}

class CurlTransport final : public TNetworkTransport {
public:
    CurlTransport() { TNetworkAccessManager::InitializeCurl(); }

    Outcome Perform(const Request& request, Receiver& receiver) override
    {
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy)
            return {CURLE_OUT_OF_MEMORY, u"curl_easy_init failed"};
        CURL* h = easy.get();
        char errorText[CURL_ERROR_SIZE] = {};

        curl_easy_setopt(h, CURLOPT_URL, request.request.GetUrl().ToEncoded().constData());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        if (request.session)
            curl_easy_setopt(h, CURLOPT_SHARE, request.session->CurlShare());
        if (request.timeoutMs > 0)
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::min<long long>(request.timeoutMs, LONG_MAX)));
        if (!request.settings.userAgent.isEmpty())
            curl_easy_setopt(h, CURLOPT_USERAGENT, request.settings.userAgent.toUtf8().constData());
        const std::string untrusted = ApplyCertificatePolicy(h, request.settings.allowInvalidCertificates);
        if (!untrusted.empty())
            return {CURLE_SSL_CACERT_BADFILE, TString::fromUtf8(untrusted)};
        ApplyProxy(h, request.settings.proxy.get());

        std::unique_ptr<curl_slist, ListDeleter> headers;
        for (const TString& line : request.request.GetHeaders()) {
            curl_slist* grown = curl_slist_append(headers.get(), line.toUtf8().constData());
            if (!grown)
                return {CURLE_OUT_OF_MEMORY, u"out of memory for headers"};
            headers.release();
            headers.reset(grown);
        }
        if (headers)
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReceiveHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &receiver);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ReceiveBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver);
        if (request.operation != TNetworkReply::Operation::Get)
            ApplyBody(h, request, receiver);

        Outcome outcome;
        outcome.code = curl_easy_perform(h);
        outcome.cause = TString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(CURLcode(outcome.code)));
        long osError = 0;
        if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
            outcome.cause += TFormat(u" (%1)", TString::fromUtf8(std::strerror(int(osError))));
        outcome.timedOut = outcome.code == CURLE_OPERATION_TIMEDOUT;
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        outcome.status = int(status);
        return outcome;
    }
};

} // namespace

std::shared_ptr<TNetworkTransport> TNetworkTransport::Curl()
{
    // Never destroyed: requests may run while the process ends.
    static const auto* transport = new std::shared_ptr<TNetworkTransport>(std::make_shared<CurlTransport>());
    return *transport;
}
