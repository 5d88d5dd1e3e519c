/*
 * Creates the session's libcurl share handle on first demand and frees it with the session.
 * Connections are the one thing set to be shared.
 */
#include "qorcore/TNetworkSession.h"

#include "qorcore/CurlException.h"
#include "qorcore/TNetworkAccessManager.h"

#include <curl/curl.h>

void* TNetworkSession::CurlShare()
{
    if (m_share)
        return m_share;
    TNetworkAccessManager::InitializeCurl();
    void* share = curl_share_init();
    if (!share)
        throw CurlException(CURLE_OUT_OF_MEMORY, u"Cannot start a network session: curl_share_init failed");
    const CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    if (rc != CURLSHE_OK) {
        curl_share_cleanup(share);
        throw CurlException(CURLE_FAILED_INIT, TString(u"Cannot start a network session: ") +
                                                   TString::fromUtf8(curl_share_strerror(rc)));
    }
    // Stored only once it is fully set up: after a failure m_share is still null, so the next call
    // starts over instead of returning a half-made handle.
    m_share = share;
    return m_share;
}

TNetworkSession::~TNetworkSession()
{
    // Every transfer of the session is gone by now (replies hold the session).
    if (m_share)
        curl_share_cleanup(m_share);
}
