/*
 * Holds one process-wide list of font families, starting with two defaults, and guards reads and
 * replacements with a mutex.
 */
#include "qorui/FontFallbackManager.h"

#include "qorsys/StartupTrace.h"

FontFallbackManager& FontFallbackManager::Get()
{
    static FontFallbackManager* manager = new FontFallbackManager; // used until exit
    return *manager;
}

FontFallbackManager::FontFallbackManager() : m_families{TString(u"DejaVu Sans"), TString(u"Noto Sans")}
{
    StartupTrace::Record("+ FontFallbackManager");
}

std::vector<TString> FontFallbackManager::GetFallbackFamilies() const
{
    // The copy is made under the lock, so a later Set leaves the caller's list unchanged.
    std::lock_guard lock(m_mutex);
    return m_families;
}

void FontFallbackManager::SetFallbackFamilies(std::vector<TString> families)
{
    std::lock_guard lock(m_mutex);
    m_families = std::move(families);
}
