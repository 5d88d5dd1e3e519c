/*
 * Records whether the engine is started and with which projection directory, as process-wide state
 * that one mutex guards. Both fields change together under the lock; the trace entry is written
 * after it is released.
 */
#include "qorcoredata/SpatialEngine.h"

#include "qorsys/StartupTrace.h"

#include <mutex>

namespace {
std::mutex g_mutex;
bool g_initialized = false;
TPath g_projectionDir;
} // namespace

void SpatialEngine::Initialize(const TPath& projectionDir)
{
    {
        std::lock_guard lock(g_mutex);
        g_initialized = true;
        g_projectionDir = projectionDir;
    }
    StartupTrace::Record("+ SpatialEngine " + projectionDir.ToUtf8());
}

void SpatialEngine::Shutdown()
{
    {
        std::lock_guard lock(g_mutex);
        // A repeated Shutdown returns here and records no trace.
        if (!g_initialized)
            return;
        g_initialized = false;
        g_projectionDir = TPath();
    }
    StartupTrace::Record("- SpatialEngine");
}

bool SpatialEngine::IsInitialized()
{
    std::lock_guard lock(g_mutex);
    return g_initialized;
}

TPath SpatialEngine::GetProjectionDir()
{
    std::lock_guard lock(g_mutex);
    return g_projectionDir;
}
