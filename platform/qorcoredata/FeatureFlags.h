#pragma once
// Local feature flags by 32-bit identifier, with their names from one table
// (FeatureFlagTable.def). A flag can be named by its name or its hex identifier
// ("0x314434D8", any case) wherever a name is accepted.

#include "qorsys/TString.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

using FeatureFlagId = std::uint32_t;

struct FeatureFlagInfo {
    FeatureFlagId id;
    const char* name;
    bool defaultOn;
};

class FeatureFlags {
public:
    static bool IsOn(FeatureFlagId id) { return GetMutable().IsEnabled(id); }
    static FeatureFlags& GetMutable();
    static const std::vector<FeatureFlagInfo>& Table();

    bool IsEnabled(FeatureFlagId id) const;
    void Enable(FeatureFlagId id) { Set(id, true); }
    void Disable(FeatureFlagId id) { Set(id, false); }
    void Set(FeatureFlagId id, bool on);
    // Back to every flag's default.
    void ResetAll();

private:
    FeatureFlags() = default;
    mutable std::mutex m_mutex;
    std::unordered_map<FeatureFlagId, bool> m_overrides;
};

class FeatureIdLookup {
public:
    // The identifier a name (any case) or a hex identifier names; 0 when it names none.
    FeatureFlagId GetId(const TString& nameOrId) const;
    // The flag's name; empty for an identifier the table does not hold.
    TString GetName(FeatureFlagId id) const;
};

const FeatureIdLookup& GetDefaultFeatureIdLookup();

// "0x314434D8" for a text of "0x" and up to eight hex digits; 0 otherwise.
FeatureFlagId ParseFeatureFlagHexId(const TString& text);
