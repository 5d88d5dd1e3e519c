#pragma once
// Raised by an operation that an object does not offer.

#include "qorsys/QorvaneException.h"

class NotImplementedException : public QorvaneException {
public:
    explicit NotImplementedException(const TString& message, QorvaneError error = QorvaneError::NoError())
        : QorvaneException(message, std::move(error))
    {
    }
};
