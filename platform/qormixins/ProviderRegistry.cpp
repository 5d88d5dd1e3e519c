/*
 * Maps connection class names to providers under one mutex, with a separate vector for the order
 * of first registration, which the hash map cannot give. Lookups return copies, so callers use the
 * results without holding the lock.
 */
#include "qormixins/ProviderRegistry.h"

#include <algorithm>

namespace Connect {

ProviderRegistry& ProviderRegistry::Instance()
{
    static ProviderRegistry registry;
    return registry;
}

void ProviderRegistry::SetPlatformProvider(const TString& className, ProviderPtr provider)
{
    std::lock_guard lock(m_mutex);
    m_providers[className] = std::move(provider);
}

void ProviderRegistry::Register(const TString& className, ProviderPtr provider)
{
    std::lock_guard lock(m_mutex);
    // Registering A, B and then A again lists A, B: the second A only replaces the provider.
    if (std::find(m_registered.begin(), m_registered.end(), className) == m_registered.end())
        m_registered.push_back(className);
    m_providers[className] = std::move(provider);
}

ProviderPtr ProviderRegistry::Find(const TString& className) const
{
    std::lock_guard lock(m_mutex);
    // Uses find because operator[] would insert an empty entry for an unknown name.
    auto it = m_providers.find(className);
    return it == m_providers.end() ? ProviderPtr() : it->second;
}

std::vector<TString> ProviderRegistry::RegisteredClasses() const
{
    std::lock_guard lock(m_mutex);
    return m_registered;
}

void ProviderRegistry::Clear()
{
    std::unordered_map<TString, ProviderPtr> providers;
    {
        std::lock_guard lock(m_mutex);
        providers.swap(m_providers);
        m_registered.clear();
    }
    // Providers are released outside the lock: their destructors may call back in.
}

} // namespace Connect
