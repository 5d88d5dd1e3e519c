/*
 * Answers whether a flag is on by checking runtime overrides first and the defaults in a fixed
 * table second. The mutex guards only the overrides, as the table does not change once built.
 * Lookups between names and identifiers scan the same table, with 0 meaning no flag.
 */
#include "qorcoredata/FeatureFlags.h"

FeatureFlags& FeatureFlags::GetMutable()
{
    // Never destroyed: logging and stop callbacks that run while the process exits ask it.
    static FeatureFlags* flags = new FeatureFlags;
    return *flags;
}

const std::vector<FeatureFlagInfo>& FeatureFlags::Table()
{
    // Each entry of the .def file expands through the macro into one initializer, so a flag's
    // identifier, name and default are written in one place.
    static const auto* table = new std::vector<FeatureFlagInfo>{
#define QOR_FEATURE_FLAG(id, name, on) {FeatureFlagId(id), name, on},
#include "qorcoredata/FeatureFlagTable.def"
#undef QOR_FEATURE_FLAG
    };
    return *table;
}

bool FeatureFlags::IsEnabled(FeatureFlagId id) const
{
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_overrides.find(id); it != m_overrides.end())
            return it->second;
    }
    for (const auto& info : Table()) {
        if (info.id == id)
            return info.defaultOn;
    }
    // Reached for an identifier with neither an override nor a table entry, which therefore counts
    // as off.
    return false;
}

void FeatureFlags::Set(FeatureFlagId id, bool on)
{
    std::lock_guard lock(m_mutex);
    m_overrides[id] = on;
}

void FeatureFlags::ResetAll()
{
    std::lock_guard lock(m_mutex);
    m_overrides.clear();
}

FeatureFlagId ParseFeatureFlagHexId(const TString& text)
{
    const QString t = text.trimmed();
    // Ten characters are "0x" plus eight hex digits, the most that fit in 32 bits; a bare "0x" is
    // refused.
    if (!t.startsWith(u"0x", Qt::CaseInsensitive) || t.size() < 3 || t.size() > 10)
        return 0;
    bool ok = false;
    const uint value = t.mid(2).toUInt(&ok, 16);
    return ok ? FeatureFlagId(value) : 0;
}

FeatureFlagId FeatureIdLookup::GetId(const TString& nameOrId) const
{
    if (const FeatureFlagId id = ParseFeatureFlagHexId(nameOrId))
        return id;
    const QString name = nameOrId.trimmed();
    for (const auto& info : FeatureFlags::Table()) {
        if (name.compare(QString::fromUtf8(info.name), Qt::CaseInsensitive) == 0)
            return info.id;
    }
    return 0;
}

TString FeatureIdLookup::GetName(FeatureFlagId id) const
{
    for (const auto& info : FeatureFlags::Table()) {
        if (info.id == id)
            return TString::fromUtf8(info.name);
    }
    return TString();
}

const FeatureIdLookup& GetDefaultFeatureIdLookup()
{
    static const FeatureIdLookup lookup;
    return lookup;
}
