#pragma once
// A request of the network layer that failed, with a numeric code of the layer that
// reported it (for a transport failure, libcurl's result code).

#include "qorsys/QorvaneException.h"

class NetworkException : public QorvaneException {
public:
    NetworkException(int code, const TString& message, QorvaneError error = QorvaneError::NoError());

    int GetCode() const { return m_code; }
    // Whether the request failed for a reason of this machine alone, whatever reached the
    // service: a setting (no code), the certificates it trusts or presents, memory, the body
    // it had to send, an option of the library. Everything else is the network's or the
    // service's word: a name not resolved, a refused, reset or timed-out connection, a TLS
    // handshake or the service's certificate that failed, a reply that could not be used.
    bool IsFailureOfThisMachine() const;

private:
    int m_code;
};
