/*
 * Creates the pool behind its interface pointer and records a trace line when a pool comes up or
 * goes down.
 */
#include "qorqueryfed/OstraFederationEnginePool.h"

#include "qorsys/StartupTrace.h"

RefCntPtr<IOstraFederationPool> OstraFederationEnginePool::MakeNew()
{
    return RefCntPtr<IOstraFederationPool>(new OstraFederationEnginePool);
}

OstraFederationEnginePool::OstraFederationEnginePool()
{
    StartupTrace::Record("+ OstraFederationEnginePool");
}

OstraFederationEnginePool::~OstraFederationEnginePool()
{
    StartupTrace::Record("- OstraFederationEnginePool");
}
