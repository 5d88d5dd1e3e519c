#pragma once
// The scope in which requests share connections: a request may reuse a connection that
// an earlier request of the same session left open (keep-alive); a new session starts
// with none, and its connections close when the last reply of it goes. A session is
// used from one thread at a time.

class TNetworkSession {
public:
    TNetworkSession() = default;
    ~TNetworkSession();
    TNetworkSession(const TNetworkSession&) = delete;
    TNetworkSession& operator=(const TNetworkSession&) = delete;

    // The libcurl share handle (CURLSH) that holds the session's connection cache, made
    // when libcurl first carries a request of the session. Throws CurlException when it
    // cannot be made.
    void* CurlShare();

private:
    void* m_share = nullptr;
};
