/*
 * Flips a process-wide atomic flag, so that only the first of several racing calls records the
 * mixins.
 */
#include "qorui/DesktopMixins.h"

#include "qorsys/StartupTrace.h"

#include <atomic>

namespace {
std::atomic<bool> g_registered{false};
}

void RegisterDesktopMixins()
{
    StartupTrace::Scope trace("RegisterDesktopMixins");
    if (!g_registered.exchange(true))
        StartupTrace::Record("+ DesktopMixins");
}

bool AreDesktopMixinsRegistered()
{
    return g_registered;
}
