/*
 * Carries a failed request's details with the exception; Clone and Throw copy by this exact type,
 * so a derived class must override both or lose its own part.
 */
#include "HTTPException.h"

namespace QorErrorReporting {

HTTPException::HTTPException(int code, const TString& message, const TString& result, const QorvaneError& error,
                             const TString& storeCode)
    : QorvaneException(message, TError::ErrorInfo(error, TError::ErrorSource::Application, 2)), m_code(code),
      m_result(result), m_storeCode(storeCode)
{
}

HTTPException* HTTPException::Clone() const
{
    return new HTTPException(*this);
}

void HTTPException::Throw() const
{
    throw HTTPException(*this);
}

} // namespace QorErrorReporting
