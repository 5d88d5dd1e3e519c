#pragma once
// The database engine's pool of federation engines.

#include "qorsys/RefCount.h"

class IOstraFederationPool : public RefCntObject {
public:
    ~IOstraFederationPool() override = default;
    virtual int EngineCount() const = 0;
};
