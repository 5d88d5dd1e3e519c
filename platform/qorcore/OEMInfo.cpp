/*
 * Holds one process-wide table of numbered texts, created on first use and never destroyed; one
 * mutex covers both lookups and the replacement of the whole table.
 */
#include "qorcore/OEMInfo.h"

OEMInfo& OEMInfo::Singleton(bool)
{
    static OEMInfo* info = new OEMInfo;
    return *info;
}

bool OEMInfo::GetResourceString(int id, TString& value) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_resources.find(id);
    if (it == m_resources.end())
        return false;
    value = it->second;
    return true;
}

void OEMInfo::SetResources(std::map<int, TString> resources)
{
    std::lock_guard lock(m_mutex);
    m_resources = std::move(resources);
}
