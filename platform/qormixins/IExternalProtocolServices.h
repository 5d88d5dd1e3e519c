#pragma once
// The protocol services object that the module "QorMixins" offers to the object
// factory as "ExternalProtocolServices". Only what the start-up steps call is
// declared here; the protocol server's operations join it where they are built.

#include "qorsys/RefCount.h"

class IExternalProtocolServices : public RefCntObject {
public:
    ~IExternalProtocolServices() override = default;
    // Switches the services' logging for test programs on or off.
    virtual void SetLoggingForTests(bool on) = 0;
};
