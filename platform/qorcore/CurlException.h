#pragma once
// A transport failure: the request got no complete reply for a reason other than its
// time-out (connection refused or reset, name not resolved, TLS handshake or certificate
// failure, proxy refusal, a request body that ended early). The code is libcurl's
// result code; the message names the request and the cause as libcurl reports it.

#include "qorcore/NetworkException.h"

class CurlException : public NetworkException {
public:
    CurlException(int curlCode, const TString& message);
};
