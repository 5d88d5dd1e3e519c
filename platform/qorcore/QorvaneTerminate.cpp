#include "qorcore/TerminateHandling.h"

#include "qorcoreplatform/TLogger.h"

#include <cstdlib>

namespace TerminateHandling {

void qorvane_terminate()
{
    // What was logged just before the end is what explains it.
    LogFlushAndWait(1000);
    std::abort();
}

} // namespace TerminateHandling
