#pragma once
// The reply to one request. Nothing is sent until Wait: the transfer runs in the calling
// thread, bounded by the time-out given there, and afterwards the status, headers and
// body are final. The request body stream passed to Post or Put must stay alive until
// Wait returns; it is read from its position at the time of the call, up to Size().
//
// Replies are untrusted: the body is kept up to kMaxBodyBytes (the rest is not read),
// response headers up to kMaxHeaderBytes.

#include "qorcore/TNetworkRequest.h"
#include "qorcore/TUrl.h"
#include "qorcoreplatform/TIO.h"
#include "qorsys/TString.h"

#include <QByteArray>
#include <QNetworkProxy>

#include <exception>
#include <memory>
#include <utility>
#include <vector>

class TNetworkSession;
class TNetworkTransport;

class TNetworkReply {
public:
    static constexpr qsizetype kMaxBodyBytes = 1024 * 1024;
    static constexpr qsizetype kMaxHeaderBytes = 1024 * 1024;

    enum class Operation { Get, Post, Put };
    // "GET", "POST", "PUT".
    static const char* MethodName(Operation operation);

    // What the manager fixes for its requests when it makes the reply.
    struct Settings {
        TString userAgent;
        bool allowInvalidCertificates = false;
        // Null: the proxy environment variables apply (http_proxy, https_proxy, no_proxy, ...).
        std::shared_ptr<const QNetworkProxy> proxy;
        // How the request travels; null: libcurl (TNetworkTransport::Curl).
        std::shared_ptr<TNetworkTransport> transport;
    };

    // Made by TNetworkAccessManager. `bodyStream` is null for a GET.
    TNetworkReply(Operation operation, TNetworkRequest request, std::shared_ptr<TNetworkSession> session,
                  TIO* bodyStream, Settings settings);
    ~TNetworkReply();
    TNetworkReply(const TNetworkReply&) = delete;
    TNetworkReply& operator=(const TNetworkReply&) = delete;

    // Opens the reply for reading its body; true when `mode` includes ReadOnly.
    bool Open(TIO::OpenMode mode);
    bool IsOpen() const { return m_openMode & TIO::ReadOnly; }

    // Sends the request and receives the whole reply, in at most `timeoutMs` ms (a
    // negative value waits without limit; 0 gives up at once and sends nothing). Returns
    // true when a reply arrived, false on the time-out, which leaves status 0. Any other
    // failure throws CurlException, and a body stream that fails passes its own
    // exception on. The request is sent once: later calls return the same outcome.
    bool Wait(long long timeoutMs);
    bool IsFinished() const { return m_finished; }
    bool IsTimedOut() const { return m_timedOut; }

    // The HTTP status of the final response; 0 while none arrived (time-out).
    int GetStatusCode() const { return m_status; }
    static bool IsSuccessStatus(int status) { return status >= 200 && status <= 299; }
    static bool IsServerErrorStatus(int status) { return status >= 500 && status <= 599; }

    // Empty for a success; the cause of a time-out; "Server replied: <status> <reason>"
    // for any other status.
    const TString& GetErrorString() const { return m_error; }
    const TUrl& GetUrl() const { return m_request.GetUrl(); }
    const std::shared_ptr<TNetworkSession>& GetSession() const { return m_session; }
    // The body, at most kMaxBodyBytes; IsBodyTruncated tells whether the reply had more.
    const QByteArray& ReadAll() const { return m_replyBody; }
    bool IsBodyTruncated() const { return m_bodyTruncated; }
    // The value of the first response header of that name (any letter case), without
    // the blanks around it; empty when the reply has none.
    TString GetHeaderValue(const TString& name) const;

private:
    struct Transfer;
    friend struct Transfer;

    void Perform(long long timeoutMs);
    TString Describe() const;

    Operation m_operation;
    TNetworkRequest m_request;
    std::shared_ptr<TNetworkSession> m_session;
    TIO* m_bodyStream;
    Settings m_settings;

    TIO::OpenMode m_openMode = TIO::NotOpen;
    bool m_finished = false;
    bool m_timedOut = false;
    std::exception_ptr m_failure;
    int m_status = 0;
    TString m_error;
    QByteArray m_reason;
    QByteArray m_replyBody;
    bool m_bodyTruncated = false;
    qsizetype m_headerBytes = 0;
    std::vector<std::pair<QByteArray, QByteArray>> m_headers;
};
