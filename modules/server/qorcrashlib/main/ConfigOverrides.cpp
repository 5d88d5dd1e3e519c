/*
 * Keeps one shared copy of the command-line overrides; a later Initialize replaces the whole set,
 * and readers get copies.
 */
#include "ConfigOverrides.h"

namespace QorErrorReporting {

ConfigOverrides* ConfigOverrides::GetInstance()
{
    return Singleton<ConfigOverrides>::GetInstance();
}

void ConfigOverrides::Initialize(const ConfigOverrideOptions& options)
{
    m_options = options;
}

ConfigOverrideOptions ConfigOverrides::GetConfigOverrides() const
{
    return m_options;
}

} // namespace QorErrorReporting
