#pragma once
// The process-wide configuration overrides from the command line; Config reads them
// at every call, so values read before Initialize see no override.

#include "ConfigOverrideOptions.h"
#include "Singleton.h"

namespace QorErrorReporting {

class ConfigOverrides {
public:
    ConfigOverrides() = default;
    virtual ~ConfigOverrides() = default;

    static ConfigOverrides* GetInstance();

    void Initialize(const ConfigOverrideOptions& options);
    ConfigOverrideOptions GetConfigOverrides() const;

private:
    ConfigOverrideOptions m_options;

    QOR_SINGLETON_MEMBERS(ConfigOverrides);
};

} // namespace QorErrorReporting
