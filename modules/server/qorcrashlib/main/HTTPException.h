#pragma once
// A failed request of the upload protocol: the HTTP status the thrower saw (0 when no
// response arrived) and a result text, besides the message and the coded error.

#include "qorsys/QorvaneException.h"

namespace QorErrorReporting {

class HTTPException : public QorvaneException {
public:
    // Code, message, result text, coded error (error source 4, status code 2).
    HTTPException(int code, const TString& message, const TString& result, const QorvaneError& error);
    HTTPException(const HTTPException&) = default;
    HTTPException& operator=(const HTTPException&) = default;
    virtual ~HTTPException() = default;

    // A heap copy that the caller owns.
    virtual HTTPException* Clone() const;
    // Throws a copy of this exception as an HTTPException.
    [[noreturn]] virtual void Throw() const;

    int GetCode() const { return m_code; }
    TString GetResult() const { return m_result; }

private:
    int m_code;
    TString m_result;
};

} // namespace QorErrorReporting
