#pragma once
// The platform's registry of connection classes: the provider of each class, and the
// classes that registration objects registered, in order. What a registration puts
// here stays after its context is gone. Safe to use from several threads.

#include "qorconnect/Provider.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace Connect {

class ProviderRegistry {
public:
    // The process's registry; the programs' registrations go here.
    static ProviderRegistry& Instance();

    ProviderRegistry() = default;
    ProviderRegistry(const ProviderRegistry&) = delete;
    ProviderRegistry& operator=(const ProviderRegistry&) = delete;

    // The platform's own provider of a class; replaces what the class had, and is
    // not listed by RegisteredClasses.
    void SetPlatformProvider(const TString& className, ProviderPtr provider);
    // A provider registered for a class; replaces what the class had. The class joins
    // RegisteredClasses at its first registration.
    void Register(const TString& className, ProviderPtr provider);

    // The provider of the class; null when there is none.
    ProviderPtr Find(const TString& className) const;
    // Every class registered through Register, in the order of first registration.
    std::vector<TString> RegisteredClasses() const;

    // Forgets everything (for a fresh registration in tests).
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::unordered_map<TString, ProviderPtr> m_providers;
    std::vector<TString> m_registered;
};

} // namespace Connect
