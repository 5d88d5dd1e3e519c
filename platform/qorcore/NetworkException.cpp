#include "qorcore/NetworkException.h"

NetworkException::NetworkException(int code, const TString& message, QorvaneError error)
    : QorvaneException(message, TError::ErrorInfo(std::move(error), TError::ErrorSource::Platform, 2)), m_code(code)
{
}
