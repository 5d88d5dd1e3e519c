#include "qordatamodel/Preferences.h"

#include "qorcoreplatform/ObjectFactory.h"

void Preferences::RegisterWithObjectFactory()
{
    ObjectFactory::Register(u"QorData", u"PreferencesID", [] { return RefCntPtr<RefCntObject>(new Preferences); });
}

void Preferences::SetUseDefaults(bool useDefaults)
{
    std::lock_guard lock(m_mutex);
    m_useDefaults = useDefaults;
}

bool Preferences::GetUseDefaults() const
{
    std::lock_guard lock(m_mutex);
    return m_useDefaults;
}

TString Preferences::GetValue(const TString&, const TString& defaultValue) const
{
    // Nothing is stored per user on this platform: every preference has its default.
    return defaultValue;
}
