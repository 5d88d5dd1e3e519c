/*
 * Builds the key list from the same definition file as the header's constants, so the two stay in
 * step, and looks up option texts with a fallback. The default applies only when the key is
 * absent: an option set to empty text yields that empty text.
 */
#include "qorcore/AppOptions.h"

namespace AppOptions {

const std::vector<TString>& AllKeys()
{
    static const std::vector<TString> keys = {
#define QOR_APP_OPTION(name) TString(u"" #name),
#include "qorcore/AppOptionKeys.def"
#undef QOR_APP_OPTION
    };
    return keys;
}

TString Map::GetOptionValue(const TString& key, const TString& defaultValue) const
{
    auto it = m_options.find(key);
    return it == m_options.end() ? defaultValue : it->second;
}

bool Map::GetOptionValueBool(const TString& key, bool defaultValue) const
{
    auto it = m_options.find(key);
    if (it == m_options.end())
        return defaultValue;
    // Surrounding blanks are ignored: " Off " gives false, while "" and "2" give true.
    const QString v = it->second.trimmed();
    return !(v.compare(u"false", Qt::CaseInsensitive) == 0 || v == u"0" ||
             v.compare(u"no", Qt::CaseInsensitive) == 0 || v.compare(u"off", Qt::CaseInsensitive) == 0);
}

TPath Map::GetOptionPath(const TString& key, const TPath& defaultValue) const
{
    auto it = m_options.find(key);
    return it == m_options.end() ? defaultValue : TPath(it->second);
}

} // namespace AppOptions
