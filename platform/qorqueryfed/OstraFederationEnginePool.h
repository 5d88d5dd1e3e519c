#pragma once
// The database engine's pool of federation engines.

#include "qorcore/IOstraFederationPool.h"

class OstraFederationEnginePool : public IOstraFederationPool {
public:
    static RefCntPtr<IOstraFederationPool> MakeNew();
    OstraFederationEnginePool();
    ~OstraFederationEnginePool() override;
    // Engines start on demand; a new pool holds none.
    int EngineCount() const override { return 0; }
};
