#pragma once
// A failed request of the upload protocol: the HTTP status the thrower saw (0 when no
// response arrived), a result text and, when the reply's body was an object store's <Error>
// document, its <Code> ("NoSuchUpload", "EntityTooSmall", ...), besides the message and the
// coded error.

#include "qorsys/QorvaneException.h"

namespace QorErrorReporting {

class HTTPException : public QorvaneException {
public:
    // Code, message, result text, coded error (error source 4, status code 2), and the store's
    // code of the failure (empty when the reply named none).
    HTTPException(int code, const TString& message, const TString& result, const QorvaneError& error,
                  const TString& storeCode = {});
    HTTPException(const HTTPException&) = default;
    HTTPException& operator=(const HTTPException&) = default;
    virtual ~HTTPException() = default;

    // A heap copy that the caller owns.
    virtual HTTPException* Clone() const;
    // Throws a copy of this exception as an HTTPException.
    [[noreturn]] virtual void Throw() const;

    int GetCode() const { return m_code; }
    TString GetResult() const { return m_result; }
    TString GetStoreCode() const { return m_storeCode; }

private:
    int m_code;
    TString m_result;
    TString m_storeCode;
};

} // namespace QorErrorReporting
