/*
 * Sends the reporter's requests through one network manager and turns replies into values or
 * UnusableReply. The constructor applies the configuration before any request can go out; Get,
 * Post and Put then only pass the request on. A caller that has waited for its reply hands it to
 * GetJsonFromResponse, and the resulting object to GetValueFromJsonObject for each member it
 * needs.
 */
#include "HttpRequestor.h"

#include "Config.h"
#include "Logger.h"
#include "qorcore/TNetworkSession.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <QNetworkProxy>

#include <string>

namespace QorErrorReporting {

HttpRequestor::HttpRequestor() : m_manager(std::make_shared<TNetworkAccessManager>())
{
    Config& config = *Config::GetInstance();
    const QorErrorReporting::ProxySettings settings = config.ProxySettings();
    // An empty host means no proxy is set here, and the port and credentials are then ignored.
    if (!settings.host.isEmpty()) {
        auto proxy = std::make_shared<QNetworkProxy>();
        proxy->setType(QNetworkProxy::HttpProxy);
        proxy->setHostName(settings.host);
        // A port outside 1..65535 would wrap around to another port: leave it out.
        if (settings.port > 0 && settings.port <= 65535)
            proxy->setPort(quint16(settings.port));
        // Credentials go in only as a pair: a user name without a password is left out, and so is
        // the reverse.
        if (!settings.userName.isEmpty() && !settings.password.isEmpty()) {
            proxy->setUser(settings.userName);
            proxy->setPassword(settings.password);
        }
        // Set on the class, not on m_manager.
        TNetworkAccessManager::SetCustomProxy(proxy);
    }
    if (config.DisableCertValidation()) {
        m_manager->SetAllowInvalidCertificates(true);
        Logger::Log(TLog::Warn, kCertificateWarning);
    }
    m_manager->SetUserAgentString(u"qorcrashreporter/" + config.GetBuildVersion());
}

HttpRequestor* HttpRequestor::GetInstance()
{
    return Singleton<HttpRequestor>::GetInstance();
}

std::shared_ptr<TNetworkReply> HttpRequestor::Get(const TNetworkRequest& request)
{
    return m_manager->Get(request, std::make_shared<TNetworkSession>());
}

std::shared_ptr<TNetworkReply> HttpRequestor::Post(const TNetworkRequest& request, TIO& body)
{
    return m_manager->Post(request, std::make_shared<TNetworkSession>(), body);
}

std::shared_ptr<TNetworkReply> HttpRequestor::Put(const TNetworkRequest& request, TIO& body)
{
    return m_manager->Put(request, std::make_shared<TNetworkSession>(), body);
}

TString HttpRequestor::QuoteReply(const QByteArray& body)
{
    if (body.size() <= kMaxQuotedReplyBytes)
        return TString::fromUtf8(body.constData(), body.size());
    qsizetype cut = kMaxQuotedReplyBytes;
    // body[cut] is the first byte to be dropped; while it continues a UTF-8 character (10xxxxxx),
    // the cut moves back to that character's start. A three-byte character at 2046 to 2048 moves
    // it from 2048 to 2046, so the character is dropped whole.
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80)
        --cut;
    return TString::fromUtf8(body.constData(), cut) + u"...";
}

Json::Object HttpRequestor::GetJsonFromResponse(TNetworkReply& reply)
{
    const QByteArray& body = reply.ReadAll();
    // Whatever follows the first NUL is ignored, in parsing and in the quoted message alike. A NUL
    // at index 0 leaves an empty text, which is no JSON and ends in UnusableReply.
    const qsizetype nul = body.indexOf('\0');
    const QByteArray text = nul < 0 ? body : body.left(nul);
    // Invalid UTF-8 in a reply is replaced, never passed on.
    const std::string narrow = QString::fromUtf8(text).toStdString();
    Json::Value value;
    try {
        // Every member stays, in order: of two equal names GetValueFromJsonObject finds
        // the first. Nesting is bounded there, so no reply can exhaust the stack.
        value = Json::Parse(narrow);
    } catch (const std::exception&) {
        // Null is no object, so a text that does not parse meets the same throw as a valid array
        // or number.
        value = nullptr;
    }
    if (!value.is_object())
        throw UnusableReply(TFormat(u"Unable to retrieve JSON data from network reply. Reply: '%1'", QuoteReply(text)),
                            TError::ErrorInfo(QorErrorsError::AutoGen_0xF88E591E(), TError::ErrorSource::Application, 2));
    return std::move(value.get_ref<Json::Object&>());
}

TString HttpRequestor::GetValueFromJsonObject(const Json::Object& object, const TString& name)
{
    const std::string wanted = name.toStdString();
    for (const auto& [key, value] : object) {
        if (key != wanted)
            continue;
        // The first match decides: with {"id":1,"id":"x"} this throws for "id" and never looks at
        // the later string.
        if (!value.is_string())
            throw UnusableReply(TFormat(u"Entry '%1' in response is not a string", name),
                                TError::ErrorInfo(QorErrorsError::EntryNotText_0x3C2E7A03(),
                                                  TError::ErrorSource::Application, 2));
        return TString::fromStdString(value.get<std::string>());
    }
    throw UnusableReply(TFormat(u"Entry '%1' not found in response", name),
                        TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F23B71A(), TError::ErrorSource::Application, 2));
}

} // namespace QorErrorReporting
