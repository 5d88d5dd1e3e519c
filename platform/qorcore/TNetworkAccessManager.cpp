/*
 * Makes the replies for GET, POST and PUT from the manager's own settings plus a proxy and a
 * transport that the whole process shares. The three request methods differ only in operation and
 * body and meet in MakeReply, which gathers the settings into the reply. The shared pointers are
 * read and replaced under one mutex, so a change reaches the replies made after it, while earlier
 * ones keep what they were given.
 */
#include "qorcore/TNetworkAccessManager.h"

#include "qorcore/CurlException.h"
#include "qorsys/QorErrorsError.h"

#include <curl/curl.h>

#include <mutex>

namespace {

// What the process fixes for every request.
struct ProcessWide {
    std::mutex mutex;
    std::shared_ptr<const QNetworkProxy> proxy;
    std::shared_ptr<TNetworkTransport> transport;
};

// Never destroyed: requests may run while the process ends.
ProcessWide& Shared()
{
    static ProcessWide* state = new ProcessWide;
    return *state;
}

} // namespace

void TNetworkAccessManager::InitializeCurl()
{
    static std::once_flag once;
    // A call that throws leaves the flag unset, so the next caller tries again; callers arriving
    // meanwhile wait for the running attempt.
    std::call_once(once, [] {
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            throw CurlException(rc, TString(u"curl_global_init failed: ") + TString::fromUtf8(curl_easy_strerror(rc)));
    });
}

TNetworkAccessManager::TNetworkAccessManager()
{
    InitializeCurl();
}

void TNetworkAccessManager::SetCustomProxy(std::shared_ptr<QNetworkProxy> proxy)
{
    // Stays null for a null argument, which removes the proxy. Otherwise requests read this copy,
    // untouched by later changes to the caller's object.
    std::shared_ptr<const QNetworkProxy> copy;
    if (proxy) {
        // Checked before the shared state is touched: a refused proxy leaves the previous one in
        // force.
        switch (proxy->type()) {
        case QNetworkProxy::HttpProxy:
            if (proxy->hostName().isEmpty())
                throw NetworkException(0, u"An HTTP proxy needs a host name", QorErrorsError::BadProxy_0x3C2E7A02());
            break;
        case QNetworkProxy::NoProxy:
        case QNetworkProxy::DefaultProxy:
            break;
        default:
            throw NetworkException(0, u"Only HTTP proxies are supported", QorErrorsError::BadProxy_0x3C2E7A02());
        }
        copy = std::make_shared<const QNetworkProxy>(*proxy);
    }
    std::lock_guard lock(Shared().mutex);
    Shared().proxy = std::move(copy);
}

std::shared_ptr<const QNetworkProxy> TNetworkAccessManager::GetCustomProxy()
{
    std::lock_guard lock(Shared().mutex);
    return Shared().proxy;
}

void TNetworkAccessManager::SetTransport(std::shared_ptr<TNetworkTransport> transport)
{
    std::lock_guard lock(Shared().mutex);
    Shared().transport = std::move(transport);
}

std::shared_ptr<TNetworkReply> TNetworkAccessManager::MakeReply(TNetworkReply::Operation operation,
                                                                const TNetworkRequest& request,
                                                                std::shared_ptr<TNetworkSession> session,
                                                                TIO* body) const
{
    if (!session)
        session = std::make_shared<TNetworkSession>();
    TNetworkReply::Settings settings;
    settings.userAgent = m_userAgent;
    settings.allowInvalidCertificates = m_allowInvalidCertificates;
    // Takes the mutex itself, so it must stay outside the locked block below: std::mutex is not
    // recursive.
    settings.proxy = GetCustomProxy();
    {
        std::lock_guard lock(Shared().mutex);
        settings.transport = Shared().transport;
    }
    // Null tells the transport to leave the choice to the environment. NoProxy is passed on, since
    // it has to switch the environment's proxies off.
    if (settings.proxy && settings.proxy->type() == QNetworkProxy::DefaultProxy)
        settings.proxy.reset();
    return std::make_shared<TNetworkReply>(operation, request, std::move(session), body, std::move(settings));
}

std::shared_ptr<TNetworkReply> TNetworkAccessManager::Get(const TNetworkRequest& request,
                                                          std::shared_ptr<TNetworkSession> session)
{
    return MakeReply(TNetworkReply::Operation::Get, request, std::move(session), nullptr);
}

std::shared_ptr<TNetworkReply> TNetworkAccessManager::Post(const TNetworkRequest& request,
                                                           std::shared_ptr<TNetworkSession> session, TIO& body)
{
    return MakeReply(TNetworkReply::Operation::Post, request, std::move(session), &body);
}

std::shared_ptr<TNetworkReply> TNetworkAccessManager::Put(const TNetworkRequest& request,
                                                          std::shared_ptr<TNetworkSession> session, TIO& body)
{
    return MakeReply(TNetworkReply::Operation::Put, request, std::move(session), &body);
}
