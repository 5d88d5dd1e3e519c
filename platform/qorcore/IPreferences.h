#pragma once
// The user's preferences, as the session context holds them.

#include "qorsys/RefCount.h"
#include "qorsys/TString.h"

class IPreferences : public RefCntObject {
public:
    ~IPreferences() override = default;
    // Whether the preferences are the defaults of a fresh user (no stored file read).
    virtual void SetUseDefaults(bool useDefaults) = 0;
    virtual bool GetUseDefaults() const = 0;
    virtual TString GetValue(const TString& key, const TString& defaultValue) const = 0;
};
