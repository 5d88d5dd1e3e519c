// Stand-ins for the crash handler's assertion hooks until they are linked in: weak,
// so that the real definitions replace them without a change here.

#include "qorsys/StartupTrace.h"

__attribute__((weak)) void InitializeAssertHooks(bool, bool)
{
    StartupTrace::Record("+ AssertHooks");
}

__attribute__((weak)) void DeinitializeAssertHooks()
{
    StartupTrace::Record("- AssertHooks");
}
