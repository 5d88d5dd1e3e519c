/*
 * Keeps settings in one INI file. Each read or write opens its own QSettings on StorePath, so a
 * TSettings object holds no open store between calls, and booleans are stored as text through
 * SetStringValue. The names given to Configure live apart from the file, in process-wide texts
 * behind one mutex.
 */
#include "qorcoreplatform/TSettings.h"

#include "qorcoreplatform/TSystem.h"

#include <QSettings>

#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_configMutex;
TString g_organization, g_application, g_version;

// Group 3 and key "Path" give "3/Path"; QSettings takes the part before the slash as the INI
// section.
QString Key(int group, const TString& key)
{
    return QString::number(group) + u'/' + key;
}

} // namespace

TSettings::TSettings(const TString& organization, const TString& application)
    : m_organization(organization), m_application(application)
{
}

TPath TSettings::StorePath()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty variable counts as unset. HomePath is called only in that case, so an account
    // without a home can still have settings when XDG_CONFIG_HOME is given.
    const TPath base = (xdg && *xdg) ? TPath::FromNative(xdg) : HomePath() / TPath(u".config");
    return base / TPath(u"Qorvane") / TPath(u"Settings.ini");
}

TString TSettings::GetStringValue(int group, const TString& key, const TString& defaultValue) const
{
    QSettings store(StorePath().NativeString(), QSettings::IniFormat);
    const QVariant v = store.value(Key(group, key));
    // Only a missing key yields the default; a stored empty text is returned as it is.
    return v.isValid() ? TString(v.toString()) : defaultValue;
}

bool TSettings::GetBoolValue(int group, const TString& key, bool defaultValue) const
{
    QSettings store(StorePath().NativeString(), QSettings::IniFormat);
    const QVariant v = store.value(Key(group, key));
    if (!v.isValid())
        return defaultValue;
    const QString s = v.toString().trimmed().toLower();
    // Other stored texts, such as "off" or a misspelling, read as false and not as the default.
    return s == u"true" || s == u"1" || s == u"yes" || s == u"on";
}

void TSettings::SetStringValue(int group, const TString& key, const TString& value)
{
    QSettings store(StorePath().NativeString(), QSettings::IniFormat);
    store.setValue(Key(group, key), value);
    store.sync();
}

void TSettings::SetBoolValue(int group, const TString& key, bool value)
{
    SetStringValue(group, key, TString(value ? u"true" : u"false"));
}

void TSettings::RemoveValue(int group, const TString& key)
{
    QSettings store(StorePath().NativeString(), QSettings::IniFormat);
    store.remove(Key(group, key));
    store.sync();
}

void TSettings::Configure(const TString& organization, const TString& application, const TString& version)
{
    // The getters copy under this same lock, so none returns a half-assigned text.
    std::lock_guard lock(g_configMutex);
    g_organization = organization;
    g_application = application;
    g_version = version;
}

TString TSettings::ConfiguredOrganization()
{
    std::lock_guard lock(g_configMutex);
    return g_organization;
}

TString TSettings::ConfiguredApplication()
{
    std::lock_guard lock(g_configMutex);
    return g_application;
}

TString TSettings::ConfiguredVersion()
{
    std::lock_guard lock(g_configMutex);
    return g_version;
}

TString TSettings::KeyName(int index)
{
    switch (index) {
    case 0: return u"ApplicationDirectory";
    default: return TString(u"Key") + TString::number(index);
    }
}
