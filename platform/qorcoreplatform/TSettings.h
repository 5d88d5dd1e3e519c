#pragma once
// The settings store: an INI file at $XDG_CONFIG_HOME/Qorvane/Settings.ini
// (~/.config/Qorvane/Settings.ini by default, ~ as HomePath gives it, which throws when
// the account has no home), one section per settings group number.

#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

class TSettings {
public:
    // The texts name the organisation and application of the store; empty texts use
    // what Configure set.
    TSettings(const TString& organization = TString(), const TString& application = TString());

    TString GetStringValue(int group, const TString& key, const TString& defaultValue) const;
    bool GetBoolValue(int group, const TString& key, bool defaultValue) const;
    void SetStringValue(int group, const TString& key, const TString& value);
    void SetBoolValue(int group, const TString& key, bool value);
    void RemoveValue(int group, const TString& key);

    // Names the organisation, application and version that the store belongs to.
    static void Configure(const TString& organization, const TString& application, const TString& version);
    static TString ConfiguredOrganization();
    static TString ConfiguredApplication();
    static TString ConfiguredVersion();

    // Well-known keys: 0 is the key under which the application directory is kept.
    static TString KeyName(int index);
    static TPath StorePath();

private:
    TString m_organization;
    TString m_application;
};
