/*
 * Creates reference-counted pools that hold two limits and a shutdown flag, and finds the calling
 * thread's pool through its thread context and session.
 */
#include "qorconnectorsbase/ProtocolPool.h"

#include "qorcore/IThreadContext.h"
#include "qorsys/StartupTrace.h"

RefCntPtr<IProtocolPool> ProtocolPool::MakeNew(int maxProtocols, int idleSeconds)
{
    return RefCntPtr<IProtocolPool>(new ProtocolPool(maxProtocols, idleSeconds));
}

RefCntPtr<IProtocolPool> ProtocolPool::Get()
{
    const RefCntPtr<SessionContext> session = IThreadContext::Current().GetSessionContext();
    return session ? session->GetProtocolPool() : nullptr;
}

ProtocolPool::ProtocolPool(int maxProtocols, int idleSeconds) : m_maxProtocols(maxProtocols), m_idleSeconds(idleSeconds)
{
    StartupTrace::Record("+ ProtocolPool");
}

ProtocolPool::~ProtocolPool()
{
    StartupTrace::Record("- ProtocolPool");
}

void ProtocolPool::Shutdown()
{
    // exchange returns the previous value, so of several calls, even concurrent ones, only the
    // first records the shutdown.
    if (!m_shutdown.exchange(true))
        StartupTrace::Record("ProtocolPool shut down");
}
