#pragma once
// Application options: name/value texts by key. Code names a key through the
// constants below, never as a literal. Each including source file gets its own
// copies of the constants; copies of one key compare equal.

#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <map>
#include <vector>

namespace AppOptions {

#define QOR_APP_OPTION(name) static const TString name(u"" #name);
#include "qorcore/AppOptionKeys.def"
#undef QOR_APP_OPTION

// Every key's text, in declaration order.
const std::vector<TString>& AllKeys();

class Map {
public:
    void SetOption(const TString& key, const TString& value) { m_options[key] = value; }
    void RemoveOption(const TString& key) { m_options.erase(key); }
    bool IsOptionSet(const TString& key) const { return m_options.count(key) != 0; }
    TString GetOptionValue(const TString& key, const TString& defaultValue = TString()) const;
    // A set option is true unless its text is "false", "0", "no" or "off" (any case);
    // a key given without a value counts as true.
    bool GetOptionValueBool(const TString& key, bool defaultValue) const;
    TPath GetOptionPath(const TString& key, const TPath& defaultValue = TPath()) const;

    const std::map<TString, TString>& GetAll() const { return m_options; }
    bool operator==(const Map&) const = default;

private:
    std::map<TString, TString> m_options;
};

} // namespace AppOptions
