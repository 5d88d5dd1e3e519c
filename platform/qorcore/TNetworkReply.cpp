#include "qorcore/TNetworkReply.h"

#include "qorcore/CurlException.h"
#include "qorcore/TNetworkSession.h"
#include "qorsys/TFormat.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Large reads and writes keep a part upload from being bound by calls into the stream.
constexpr long kUploadBufferBytes = 512 * 1024;
constexpr long kMinUploadBufferBytes = 16 * 1024;

const char* MethodName(TNetworkReply::Operation operation)
{
    switch (operation) {
    case TNetworkReply::Operation::Get: return "GET";
    case TNetworkReply::Operation::Post: return "POST";
    case TNetworkReply::Operation::Put: return "PUT";
    }
    return "?";
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

// The bookkeeping of one transfer, reached from libcurl's callbacks.
struct TNetworkReply::Transfer {
    explicit Transfer(TNetworkReply& r) : reply(r) {}

    TNetworkReply& reply;
    long long bodyStart = 0;  // the stream's Pos() when the body began
    long long bodyLength = 0; // bytes announced in Content-Length
    long long bodyLeft = 0;
    std::exception_ptr streamFailure;
    bool bodyEndedEarly = false;
    bool headersTooLarge = false;

    // The body is the stream's bytes from its current position to Size(), announced with
    // a Content-Length.
    void ApplyBody(CURL* h, std::uint64_t bandwidthLimit, bool post)
    {
        bodyStart = reply.m_bodyStream->Pos();
        bodyLength = std::max<long long>(0, reply.m_bodyStream->Size() - bodyStart);
        bodyLeft = bodyLength;
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
        curl_easy_setopt(h, CURLOPT_READDATA, this);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
        long bufferBytes = kUploadBufferBytes;
        if (bandwidthLimit > 0) {
            curl_easy_setopt(h, CURLOPT_MAX_SEND_SPEED_LARGE,
                             curl_off_t(std::min<std::uint64_t>(bandwidthLimit, INT64_MAX)));
            // libcurl paces between buffers: keep a burst to about an eighth of a second's worth.
            bufferBytes = long(std::clamp<std::uint64_t>(bandwidthLimit / 8, kMinUploadBufferBytes, kUploadBufferBytes));
        }
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, bufferBytes);
        if (post) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(bodyLength));
        } else {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(bodyLength));
        }
    }

    static size_t ReadBody(char* out, size_t size, size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*>(user);
        const size_t want = size_t(std::min<long long>(t.bodyLeft, (long long)(size * count)));
        if (want == 0)
            return 0;
        try {
            const size_t got = t.reply.m_bodyStream->Read(out, want);
            if (got == 0) {
                t.bodyEndedEarly = true;
                return CURL_READFUNC_ABORT;
            }
            t.bodyLeft -= (long long)got;
            return got;
        } catch (...) {
            t.streamFailure = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }

    // libcurl rewinds when it must send the body again (a reused connection that the
    // server had closed, an authentication round). Seek takes the stream's own
    // positions, which for a window of a file differ from Pos by the window's offset:
    // the shift is measured at position 0 so that the body starts again where it began.
    static int SeekBody(void* user, curl_off_t offset, int origin)
    {
        auto& t = *static_cast<Transfer*>(user);
        if (origin != SEEK_SET || offset < 0 || offset > t.bodyLength)
            return CURL_SEEKFUNC_FAIL;
        try {
            TIO& stream = *t.reply.m_bodyStream;
            stream.Seek(0);
            const long long shift = stream.Pos();
            stream.Seek(t.bodyStart - shift + offset);
            t.bodyLeft = t.bodyLength - offset;
            return CURL_SEEKFUNC_OK;
        } catch (...) {
            t.streamFailure = std::current_exception();
            return CURL_SEEKFUNC_FAIL;
        }
    }

    static size_t ReceiveHeader(char* data, size_t size, size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*>(user);
        TNetworkReply& r = t.reply;
        const size_t n = size * count;
        r.m_headerBytes += qsizetype(n);
        if (r.m_headerBytes > kMaxHeaderBytes) {
            t.headersTooLarge = true;
            return 0;
        }
        QByteArray line(data, qsizetype(n));
        if (line.startsWith("HTTP/")) {
            // A new response (after "100 Continue", a proxy's CONNECT answer or an
            // authentication round): only the last one counts.
            r.m_headers.clear();
            r.m_replyBody.clear();
            r.m_bodyTruncated = false;
            const QList<QByteArray> words = line.trimmed().split(' ');
            r.m_reason = words.size() > 2 ? line.trimmed().mid(words[0].size() + words[1].size() + 2) : QByteArray();
            return n;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            r.m_headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        return n;
    }

    static size_t ReceiveBody(char* data, size_t size, size_t count, void* user)
    {
        TNetworkReply& r = static_cast<Transfer*>(user)->reply;
        const size_t n = size * count;
        const qsizetype room = kMaxBodyBytes - r.m_replyBody.size();
        if (qsizetype(n) > room) {
            // The rest is not read: stop the transfer; the status and what fits stay.
            r.m_replyBody.append(data, room);
            r.m_bodyTruncated = true;
            return 0;
        }
        r.m_replyBody.append(data, qsizetype(n));
        return n;
    }
};

TNetworkReply::TNetworkReply(Operation operation, TNetworkRequest request, std::shared_ptr<TNetworkSession> session,
                             TIO* bodyStream, Settings settings)
    : m_operation(operation), m_request(std::move(request)), m_session(std::move(session)), m_bodyStream(bodyStream),
      m_settings(std::move(settings))
{
}

TNetworkReply::~TNetworkReply() = default;

bool TNetworkReply::Open(TIO::OpenMode mode)
{
    m_openMode = mode;
    return IsOpen();
}

TString TNetworkReply::GetHeaderValue(const TString& name) const
{
    const QByteArray wanted = name.toUtf8();
    for (const auto& [key, value] : m_headers)
        if (key.compare(wanted, Qt::CaseInsensitive) == 0)
            return TString::fromUtf8(value.constData(), value.size());
    return {};
}

TString TNetworkReply::Describe() const
{
    // Never the query's values or the user information: they may carry credentials.
    return TString(MethodName(m_operation)) + u" " + m_request.GetUrl().ToRedactedString();
}

bool TNetworkReply::Wait(long long timeoutMs)
{
    if (!m_finished) {
        m_finished = true;
        try {
            Perform(timeoutMs);
        } catch (...) {
            m_failure = std::current_exception();
        }
    }
    if (m_failure)
        std::rethrow_exception(m_failure);
    return !m_timedOut;
}

namespace {

// TLS: the system's trust store, or the file and directory of OpenSSL's environment
// variables, which libcurl does not read by itself.
void ApplyCertificatePolicy(CURL* h, bool allowInvalid)
{
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, allowInvalid ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, allowInvalid ? 0L : 2L);
    const char* caFile = std::getenv("SSL_CERT_FILE");
    if (caFile && *caFile)
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
    const char* caDir = std::getenv("SSL_CERT_DIR");
    if (caDir && *caDir)
        curl_easy_setopt(h, CURLOPT_CAPATH, caDir);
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

} // namespace

void TNetworkReply::Perform(long long timeoutMs)
{
    if (timeoutMs == 0) {
        m_timedOut = true;
        m_error = u"Network request timed out.";
        return;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        throw CurlException(CURLE_OUT_OF_MEMORY, Describe() + u" failed: curl_easy_init failed");
    CURL* h = easy.get();
    char errorText[CURL_ERROR_SIZE] = {};
    Transfer transfer(*this);

    curl_easy_setopt(h, CURLOPT_URL, m_request.GetUrl().ToEncoded().constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    if (m_session)
        curl_easy_setopt(h, CURLOPT_SHARE, m_session->CurlShare());
    if (timeoutMs > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::min<long long>(timeoutMs, LONG_MAX)));
    if (!m_settings.userAgent.isEmpty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, m_settings.userAgent.toUtf8().constData());
    ApplyCertificatePolicy(h, m_settings.allowInvalidCertificates);
    ApplyProxy(h, m_settings.proxy.get());

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const TString& line : m_request.GetHeaders()) {
        curl_slist* grown = curl_slist_append(headers.get(), line.toUtf8().constData());
        if (!grown)
            throw CurlException(CURLE_OUT_OF_MEMORY, Describe() + u" failed: out of memory for headers");
        headers.release();
        headers.reset(grown);
    }
    if (headers)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::ReceiveHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::ReceiveBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (m_operation != Operation::Get)
        transfer.ApplyBody(h, m_request.GetUploadBandwidthLimit(), m_operation == Operation::Post);

    const CURLcode rc = curl_easy_perform(h);
    if (transfer.streamFailure)
        std::rethrow_exception(transfer.streamFailure);

    TString cause = TString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(rc));
    long osError = 0;
    if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
        cause += TFormat(u" (%1)", TString::fromUtf8(std::strerror(int(osError))));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        m_timedOut = true;
        m_status = 0;
        m_error = cause;
        return;
    }
    if (transfer.bodyEndedEarly)
        throw CurlException(CURLE_READ_ERROR, TFormat(u"%1 failed: the request body ended after %2 of %3 bytes",
                                                      Describe(), transfer.bodyLength - transfer.bodyLeft,
                                                      transfer.bodyLength));
    if (transfer.headersTooLarge)
        throw CurlException(CURLE_WRITE_ERROR, TFormat(u"%1 failed: the reply's headers exceed %2 bytes", Describe(),
                                                       kMaxHeaderBytes));
    // A body over the cap stops the transfer on purpose: the reply stands, cut.
    const bool cappedBody = rc == CURLE_WRITE_ERROR && m_bodyTruncated;
    if (rc != CURLE_OK && !cappedBody)
        throw CurlException(rc, TFormat(u"%1 failed: %2 (curl error %3)", Describe(), cause, int(rc)));

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    m_status = int(status);
    if (!IsSuccessStatus(m_status))
        m_error = TFormat(u"Server replied: %1 %2", m_status, TString::fromUtf8(m_reason.constData(), m_reason.size()));
}
