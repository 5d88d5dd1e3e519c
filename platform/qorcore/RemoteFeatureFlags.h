#pragma once
// Remote feature flags by 32-bit identifier. The set starts from the environment
// variable QOR_REMOTE_FEATURE_FLAGS (comma-separated hex identifiers) and can be
// changed at run time; every IsOn answers from the current set.

#include "qorcoredata/FeatureFlags.h"

class RemoteFeatureFlags {
public:
    static bool IsOn(FeatureFlagId id);
    static void Set(FeatureFlagId id, bool on);
    // Forgets every change and reads the environment again.
    static void Reset();
};
