#pragma once
// Resource texts of an OEM build, by number (1001 organisation, 1003 application,
// 1063 version switch). A standard build has none.

#include "qorsys/TString.h"

#include <map>
#include <mutex>

class OEMInfo {
public:
    // The process's OEM information. The flag is the platform's reload switch; the
    // resources of this platform never change on their own, so it changes nothing.
    static OEMInfo& Singleton(bool reload);

    // True, with the text in `value`, when resource `id` exists.
    bool GetResourceString(int id, TString& value) const;
    // Installs the resources of an OEM build (replacing all earlier ones).
    void SetResources(std::map<int, TString> resources);

private:
    mutable std::mutex m_mutex;
    std::map<int, TString> m_resources;
};
