/*
 * Fills a provider registry by two paths: a registration goes in unchanged, while a platform
 * provider may first be swapped for an override and wrapped by the factory.
 */
#include "qormixins/RegistrationContext.h"

namespace Connect {

RegistrationContext::RegistrationContext(ProviderFactory factory, ProviderRegistry& registry)
    : m_factory(std::move(factory)), m_registry(registry)
{
}

void RegistrationContext::RegisterProvider(const TString& className, ProviderPtr provider)
{
    if (!provider)
        ThrowLogicException("RegistrationContext", __LINE__, TString(u"No provider to register for ") + className);
    m_registry.Register(className, std::move(provider));
}

ProviderPtr RegistrationContext::GetProvider(const TString& className) const
{
    return m_registry.Find(className);
}

void RegistrationContext::AddPlatformProvider(const TString& className, ProviderPtr provider)
{
    if (auto it = m_overrides.find(className); it != m_overrides.end() && it->second) {
        // An override that returns null leaves the platform's own provider in place.
        if (ProviderPtr replacement = it->second())
            provider = std::move(replacement);
    }
    // A null provider skips the factory and goes to the registry as null.
    if (m_factory && provider)
        provider = m_factory(className, provider);
    m_registry.SetPlatformProvider(className, std::move(provider));
}

} // namespace Connect
