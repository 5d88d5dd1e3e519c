#pragma once
// The user's preferences: the object that the module "QorData" offers to the object
// factory as "PreferencesID".

#include "qorcore/IPreferences.h"

#include <map>
#include <mutex>

class Preferences : public IPreferences {
public:
    // Offers "PreferencesID" of module "QorData" to the object factory.
    static void RegisterWithObjectFactory();

    void SetUseDefaults(bool useDefaults) override;
    bool GetUseDefaults() const override;
    TString GetValue(const TString& key, const TString& defaultValue) const override;

private:
    mutable std::mutex m_mutex;
    bool m_useDefaults = false;
};
