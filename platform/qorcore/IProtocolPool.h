#pragma once
// The pool of open database protocols that a session shares.

#include "qorsys/RefCount.h"

class IProtocolPool : public RefCntObject {
public:
    ~IProtocolPool() override = default;
    // Closes every pooled protocol; the pool takes no new ones afterwards.
    virtual void Shutdown() = 0;
    virtual bool IsShutdown() const = 0;
};
