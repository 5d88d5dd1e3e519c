#pragma once
// One HTTP request as the caller describes it: the address, header lines and the upload
// bandwidth limit. The method and the body are chosen when it is sent
// (TNetworkAccessManager::Get, Post, Put).

#include "qorcore/TUrl.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <vector>

class TNetworkRequest {
public:
    explicit TNetworkRequest(const TUrl& url) : m_url(url) {}

    const TUrl& GetUrl() const { return m_url; }

    // One header line, "Name: value", sent as given. A line "Name:" with an empty value
    // sends no such header, and also keeps out one the layer would add by itself
    // (a POST's form Content-Type).
    void AddHeader(const TString& line) { m_headers.push_back(line); }
    const std::vector<TString>& GetHeaders() const { return m_headers; }

    // The most bytes per second the request body is sent at; 0 is no limit.
    void SetUploadBandwidthLimit(std::uint64_t bytesPerSecond) { m_uploadBandwidthLimit = bytesPerSecond; }
    std::uint64_t GetUploadBandwidthLimit() const { return m_uploadBandwidthLimit; }

private:
    TUrl m_url;
    std::vector<TString> m_headers;
    std::uint64_t m_uploadBandwidthLimit = 0;
};
