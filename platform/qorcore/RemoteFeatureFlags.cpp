/*
 * Keeps one process-wide set of switched-on flags behind a reader-writer lock. The set is filled
 * from the environment at the first IsOn or Set; after that IsOn needs just the shared lock.
 */
#include "qorcore/RemoteFeatureFlags.h"

#include <cstdlib>
#include <shared_mutex>
#include <unordered_set>

namespace {

struct RemoteState {
    std::shared_mutex mutex;
    std::unordered_set<FeatureFlagId> on;
    bool loaded = false;
};

RemoteState& State()
{
    static RemoteState* state = new RemoteState; // never destroyed, like the local flags
    return *state;
}

// The caller must hold the mutex exclusively, since this replaces the whole set. An item that
// parses to 0 is skipped.
void LoadLocked(RemoteState& s)
{
    s.on.clear();
    if (const char* env = std::getenv("QOR_REMOTE_FEATURE_FLAGS")) {
        for (const TString& item : TString::fromUtf8(env).Split(u',', true)) {
            if (FeatureFlagId id = ParseFeatureFlagHexId(item))
                s.on.insert(id);
        }
    }
    s.loaded = true;
}

} // namespace

bool RemoteFeatureFlags::IsOn(FeatureFlagId id)
{
    RemoteState& s = State();
    {
        std::shared_lock lock(s.mutex);
        if (s.loaded)
            return s.on.count(id) != 0;
    }
    std::unique_lock lock(s.mutex);
    // Another thread may have loaded the set between the two locks; loading again would wipe out a
    // change it made since.
    if (!s.loaded)
        LoadLocked(s);
    return s.on.count(id) != 0;
}

void RemoteFeatureFlags::Set(FeatureFlagId id, bool on)
{
    RemoteState& s = State();
    std::unique_lock lock(s.mutex);
    // The environment must be loaded before the change, or a later first load would clear it.
    if (!s.loaded)
        LoadLocked(s);
    if (on)
        s.on.insert(id);
    else
        s.on.erase(id);
}

void RemoteFeatureFlags::Reset()
{
    RemoteState& s = State();
    std::unique_lock lock(s.mutex);
    LoadLocked(s);
}
