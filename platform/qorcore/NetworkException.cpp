#include "qorcore/NetworkException.h"

#include <curl/curl.h>

NetworkException::NetworkException(int code, const TString& message, QorvaneError error)
    : QorvaneException(message, TError::ErrorInfo(std::move(error), TError::ErrorSource::Platform, 2)), m_code(code)
{
}

bool NetworkException::IsFailureOfThisMachine() const
{
    switch (m_code) {
    case 0: // a setting the request could not be made with
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_READ_ERROR: // the body to send could not be read whole
    case CURLE_OUT_OF_MEMORY:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM: // this machine's own certificate
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE: // the certificates it trusts cannot be read
    case CURLE_SSL_CRL_BADFILE:
        return true;
    default:
        return false;
    }
}
