/*
 * Keeps one process-wide map from resource identifier to path, with a mutex that each access
 * takes. Registering and looking up work before the start-up step as well as after it, since that
 * step only sets a flag and leaves a trace entry.
 */
#include "qorcorexml/ResourceRegistry.h"

#include "qorsys/StartupTrace.h"

#include <mutex>
#include <unordered_map>

namespace {

struct Cache {
    std::mutex mutex;
    std::unordered_map<QtQorResourceId, TString> paths;
    bool initialized = false;
};

Cache& State()
{
    // Never deleted, so it outlives the destructors of other static objects.
    static Cache* cache = new Cache; // looked up during exit too
    return *cache;
}

} // namespace

void RegisterResource(QtQorResourceId id, const TString& path)
{
    Cache& cache = State();
    std::lock_guard lock(cache.mutex);
    cache.paths[id] = path;
}

void InitResourceRegistrationCache()
{
    Cache& cache = State();
    {
        // The lock ends before the trace entry is written, so lookups do not wait for it.
        std::lock_guard lock(cache.mutex);
        if (cache.initialized)
            return;
        cache.initialized = true;
    }
    StartupTrace::Record("+ ResourceRegistrationCache");
}

bool IsResourceRegistrationCacheInitialized()
{
    Cache& cache = State();
    std::lock_guard lock(cache.mutex);
    return cache.initialized;
}

TString LookupResource(QtQorResourceId id)
{
    Cache& cache = State();
    std::lock_guard lock(cache.mutex);
    auto it = cache.paths.find(id);
    // The result is copied under the lock, so a later registration cannot change it.
    return it == cache.paths.end() ? TString() : it->second;
}

const std::array<QtQorResourceId, 24>& BuiltinFontResources()
{
    static const std::array<QtQorResourceId, 24> ids = {
        0x0F0A0001, 0x0F0A0002, 0x0F0A0003, 0x0F0A0004, 0x0F0A0005, 0x0F0A0006, 0x0F0A0007, 0x0F0A0008,
        0x0F0A0009, 0x0F0A000A, 0x0F0A000B, 0x0F0A000C, 0x0F0A000D, 0x0F0A000E, 0x0F0A000F, 0x0F0A0010,
        0x0F0A0011, 0x0F0A0012, 0x0F0A0013, 0x0F0A0014, 0x0F0A0015, 0x0F0A0016, 0x0F0A0017, 0x0F0A0018,
    };
    return ids;
}
