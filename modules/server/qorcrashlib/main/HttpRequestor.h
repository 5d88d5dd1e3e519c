#pragma once
// The crash reporter's one HTTP client: a process-wide singleton over the platform's
// network layer that applies the configured proxy, certificate switch and user agent
// once, when it is made, and sends every request in a session of its own. It waits for
// nothing: callers open and wait for the reply with their own time-outs.
//
// Replies are untrusted: JSON is read from at most the layer's 1 MiB of body, and a
// reply quoted in a message is cut to kMaxQuotedReplyBytes.

#include "Json.h"
#include "Singleton.h"
#include "qorcore/TNetworkAccessManager.h"
#include "qorcore/TNetworkReply.h"
#include "qorcore/TNetworkRequest.h"
#include "qorcoreplatform/TIO.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TString.h"

#include <memory>

namespace QorErrorReporting {

class HttpRequestor {
public:
    // A reply of the service that cannot be used (no JSON object, a member missing or of
    // another type, an address or tag that is no such thing): the service's word that the
    // request failed, as a status that is no success is.
    class UnusableReply : public QorvaneException {
    public:
        using QorvaneException::QorvaneException;
    };

    static constexpr qsizetype kMaxQuotedReplyBytes = 2048;
    static constexpr const char16_t* kCertificateWarning =
        u"Certificate validation is switched off: the identity of the collection service is not checked.";

    // Reads the configuration (Config::GetInstance): proxy, certificate switch (a warning
    // is logged when validation is off), build version for the user agent.
    HttpRequestor();
    virtual ~HttpRequestor() = default;
    HttpRequestor(const HttpRequestor&) = delete;
    HttpRequestor& operator=(const HttpRequestor&) = delete;

    static HttpRequestor* GetInstance();

    // The reply body (up to its first NUL byte) as a JSON object, its members in the
    // order received; of two members with one name, in any object, the first is kept.
    // Anything else, invalid JSON or another JSON value, throws UnusableReply "Unable to
    // retrieve JSON data from network reply. Reply: '...'".
    virtual Json::Object GetJsonFromResponse(TNetworkReply& reply);
    // The text of the first member named exactly `name`. Throws UnusableReply when there is
    // none ("Entry '...' not found in response") or its value is no string.
    virtual TString GetValueFromJsonObject(const Json::Object& object, const TString& name);
    // Each sends in a new session and returns the layer's reply unchanged; the body
    // stream must stay alive until the reply has been waited for.
    virtual std::shared_ptr<TNetworkReply> Post(const TNetworkRequest& request, TIO& body);
    virtual std::shared_ptr<TNetworkReply> Put(const TNetworkRequest& request, TIO& body);
    virtual std::shared_ptr<TNetworkReply> Get(const TNetworkRequest& request);

    const std::shared_ptr<TNetworkAccessManager>& GetNetworkAccessManager() const { return m_manager; }

    // A reply body as text for a message: decoded as UTF-8 and cut to at most
    // kMaxQuotedReplyBytes bytes (on a character boundary), marked with "..." when cut.
    static TString QuoteReply(const QByteArray& body);

private:
    std::shared_ptr<TNetworkAccessManager> m_manager;

    QOR_SINGLETON_MEMBERS(HttpRequestor);
};

} // namespace QorErrorReporting
