/*
 * Switches lazy connections on for the given session and sets a process-wide flag, which stays set
 * after that session is gone.
 */
#include "qorconnectorsbase/StateTrackingProtocolFactory.h"

#include "qorcore/SessionContext.h"
#include "qorsys/StartupTrace.h"

#include <atomic>

namespace {
std::atomic<bool> g_setUp{false};
}

void StateTrackingProtocolFactory::SetupSessionContext(SessionContext& session)
{
    session.SetLazyConnectionsEnabled(true);
    g_setUp = true;
    StartupTrace::Record("+ StateTrackingProtocolFactory");
}

bool StateTrackingProtocolFactory::IsSetUp()
{
    return g_setUp;
}
