#include "qorcore/TNetworkReply.h"

#include "qorcore/CurlException.h"
#include "qorcore/TNetworkTransport.h"
#include "qorsys/TFormat.h"

#include <curl/curl.h>

#include <algorithm>

const char* TNetworkReply::MethodName(Operation operation)
{
    switch (operation) {
    case Operation::Get: return "GET";
    case Operation::Post: return "POST";
    case Operation::Put: return "PUT";
    }
    return "?";
}

// The bookkeeping of one transfer: the request body as the transport reads it, and
// what arrives.
struct TNetworkReply::Transfer final : TNetworkTransport::Receiver {
    explicit Transfer(TNetworkReply& r) : reply(r)
    {
        // The body is the stream's bytes from its current position to Size().
        if (reply.m_bodyStream) {
            bodyStart = reply.m_bodyStream->Pos();
            bodyLength = std::max<long long>(0, reply.m_bodyStream->Size() - bodyStart);
            bodyLeft = bodyLength;
        }
    }

    TNetworkReply& reply;
    long long bodyStart = 0;  // the stream's Pos() when the body began
    long long bodyLength = 0; // bytes announced in Content-Length
    long long bodyLeft = 0;
    std::exception_ptr streamFailure;
    bool bodyEndedEarly = false;
    bool headersTooLarge = false;

    std::size_t ReadBody(char* out, std::size_t size) override
    {
        const std::size_t want = std::size_t(std::min<long long>(bodyLeft, (long long)size));
        if (want == 0)
            return 0;
        try {
            const std::size_t got = reply.m_bodyStream->Read(out, want);
            if (got == 0) {
                bodyEndedEarly = true;
                return kAbort;
            }
            bodyLeft -= (long long)got;
            return got;
        } catch (...) {
            streamFailure = std::current_exception();
            return kAbort;
        }
    }

    // Seek takes the stream's own positions, which for a window of a file differ from
    // Pos by the window's offset: the shift is measured at position 0 so that the body
    // starts again where it began.
    bool RewindBody(long long offset) override
    {
        if (!reply.m_bodyStream || offset < 0 || offset > bodyLength)
            return false;
        try {
            TIO& stream = *reply.m_bodyStream;
            stream.Seek(0);
            const long long shift = stream.Pos();
            stream.Seek(bodyStart - shift + offset);
            bodyLeft = bodyLength - offset;
            return true;
        } catch (...) {
            streamFailure = std::current_exception();
            return false;
        }
    }

    bool ReceiveHeader(const char* data, std::size_t size) override
    {
        TNetworkReply& r = reply;
        r.m_headerBytes += qsizetype(size);
        if (r.m_headerBytes > kMaxHeaderBytes) {
            headersTooLarge = true;
            return false;
        }
        QByteArray line(data, qsizetype(size));
        if (line.startsWith("HTTP/")) {
            // A new response (after "100 Continue", a proxy's CONNECT answer or an
            // authentication round): only the last one counts.
            r.m_headers.clear();
            r.m_replyBody.clear();
            r.m_bodyTruncated = false;
            const QList<QByteArray> words = line.trimmed().split(' ');
            r.m_reason = words.size() > 2 ? line.trimmed().mid(words[0].size() + words[1].size() + 2) : QByteArray();
            return true;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            r.m_headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        return true;
    }

    bool ReceiveBody(const char* data, std::size_t size) override
    {
        TNetworkReply& r = reply;
        const qsizetype room = kMaxBodyBytes - r.m_replyBody.size();
        if (qsizetype(size) > room) {
            // The rest is not read: stop the transfer; the status and what fits stay.
            r.m_replyBody.append(data, room);
            r.m_bodyTruncated = true;
            return false;
        }
        r.m_replyBody.append(data, qsizetype(size));
        return true;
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

void TNetworkReply::Perform(long long timeoutMs)
{
    if (timeoutMs == 0) {
        m_timedOut = true;
        m_error = u"Network request timed out.";
        return;
    }
    Transfer transfer(*this);
    const TNetworkTransport::Request request{m_operation,       m_request,           m_settings,
                                             m_session.get(),   transfer.bodyLength, timeoutMs};
    const std::shared_ptr<TNetworkTransport> transport =
        m_settings.transport ? m_settings.transport : TNetworkTransport::Curl();
    const TNetworkTransport::Outcome outcome = transport->Perform(request, transfer);
    if (transfer.streamFailure)
        std::rethrow_exception(transfer.streamFailure);

    if (outcome.timedOut) {
        m_timedOut = true;
        m_status = 0;
        m_error = outcome.cause;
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
    const bool cappedBody = outcome.code == CURLE_WRITE_ERROR && m_bodyTruncated;
    if (outcome.code != CURLE_OK && !cappedBody)
        throw CurlException(outcome.code, TFormat(u"%1 failed: %2 (curl error %3)", Describe(), outcome.cause,
                                                  outcome.code));

    m_status = outcome.status;
    if (!IsSuccessStatus(m_status))
        m_error = TFormat(u"Server replied: %1 %2", m_status, TString::fromUtf8(m_reason.constData(), m_reason.size()));
}
