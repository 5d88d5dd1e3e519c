#pragma once
// The platform's HTTP(S) client, on libcurl: one transfer per request, run in the
// calling thread when the reply is waited for (TNetworkReply::Wait); no event loop. The
// transfer itself is the part a test may swap (TNetworkTransport, SetTransport).
//
// What every request relies on (with libcurl):
// - TLS peer and host name are verified against the system's trust store, or the PEM file
//   in SSL_CERT_FILE and the directory in SSL_CERT_DIR when set, unless invalid
//   certificates are allowed (SetAllowInvalidCertificates).
// - Redirects are not followed: a 3xx is the reply.
// - Only http and https addresses are fetched.
// - A proxy set with SetCustomProxy serves every request of the process (no_proxy does
//   not apply); without one, the proxy environment variables do.

#include "qorcore/TNetworkReply.h"
#include "qorcore/TNetworkRequest.h"
#include "qorcore/TNetworkSession.h"
#include "qorcore/TNetworkTransport.h"
#include "qorcoreplatform/TIO.h"
#include "qorsys/TString.h"

#include <QNetworkProxy>

#include <memory>

class TNetworkAccessManager {
public:
    TNetworkAccessManager();

    // Installs the proxy for every later request of every manager (a copy is taken);
    // null removes it. Accepts an HTTP proxy with a host name (a port of 0 leaves libcurl's
    // default, 1080; credentials are offered when the proxy asks), NoProxy (no proxy at
    // all, the environment neither) and DefaultProxy (the environment decides). Anything
    // else throws NetworkException.
    static void SetCustomProxy(std::shared_ptr<QNetworkProxy> proxy);
    static std::shared_ptr<const QNetworkProxy> GetCustomProxy();

    // Every later request of every manager travels by this transport; null restores
    // libcurl. For tests and fuzz targets, which answer requests in the process.
    static void SetTransport(std::shared_ptr<TNetworkTransport> transport);

    // Accepts certificates that fail validation (and host names that do not match).
    void SetAllowInvalidCertificates(bool allow) { m_allowInvalidCertificates = allow; }
    bool GetAllowInvalidCertificates() const { return m_allowInvalidCertificates; }

    // The User-Agent of every request; empty sends none.
    void SetUserAgentString(const TString& userAgent) { m_userAgent = userAgent; }
    const TString& GetUserAgentString() const { return m_userAgent; }

    // Each returns the reply of a request that Wait sends. A null session is a new one.
    // The body is the stream's bytes from its current position to Size(), sent with a
    // Content-Length; the stream must outlive the reply's Wait.
    std::shared_ptr<TNetworkReply> Get(const TNetworkRequest& request, std::shared_ptr<TNetworkSession> session);
    std::shared_ptr<TNetworkReply> Post(const TNetworkRequest& request, std::shared_ptr<TNetworkSession> session,
                                        TIO& body);
    std::shared_ptr<TNetworkReply> Put(const TNetworkRequest& request, std::shared_ptr<TNetworkSession> session,
                                       TIO& body);

    // Initialises libcurl once per process; every entry point of the layer calls it.
    static void InitializeCurl();

private:
    std::shared_ptr<TNetworkReply> MakeReply(TNetworkReply::Operation operation, const TNetworkRequest& request,
                                             std::shared_ptr<TNetworkSession> session, TIO* body) const;

    bool m_allowInvalidCertificates = false;
    TString m_userAgent;
};
