/*
 * Hands libcurl's code and the message to NetworkException with one fixed error.
 */
#include "qorcore/CurlException.h"

#include "qorsys/QorErrorsError.h"

CurlException::CurlException(int curlCode, const TString& message)
    : NetworkException(curlCode, message, QorErrorsError::TransportFailure_0x3C2E7A01())
{
}
