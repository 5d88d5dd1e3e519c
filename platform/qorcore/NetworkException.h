#pragma once
// A request of the network layer that failed, with a numeric code of the layer that
// reported it (for a transport failure, libcurl's result code).

#include "qorsys/QorvaneException.h"

class NetworkException : public QorvaneException {
public:
    NetworkException(int code, const TString& message, QorvaneError error = QorvaneError::NoError());

    int GetCode() const { return m_code; }

private:
    int m_code;
};
