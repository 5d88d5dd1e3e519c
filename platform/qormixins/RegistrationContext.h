#pragma once
// The registration context that the platform's data-source registration runs with.
//
// The platform's own provider of each class (AddPlatformProvider) is first replaced
// by an override for that class when one is set, then handed to the provider factory,
// whose result is what the context holds for the class; the data-source step uses the
// factory to put a provider dispatcher in front of every class. Registrations replace
// what a class had. Everything goes straight into a ProviderRegistry, so it stays
// there when the context is gone.

#include "qorconnect/IRegistrationContext.h"
#include "qormixins/ProviderRegistry.h"

#include <functional>
#include <unordered_map>

namespace Connect {

// Makes what the context holds for a class from the class's provider.
using ProviderFactory = std::function<ProviderPtr(const TString& className, ProviderPtr& provider)>;
// Connection classes whose platform provider is replaced, with the function that makes
// the replacement.
using ConnectorOverrides = std::unordered_map<TString, std::function<ProviderPtr()>>;

class RegistrationContext final : public IRegistrationContext {
public:
    explicit RegistrationContext(ProviderFactory factory = {},
                                 ProviderRegistry& registry = ProviderRegistry::Instance());

    void SetOverrideConnectors(ConnectorOverrides overrides) { m_overrides = std::move(overrides); }
    // Only the platform's built-in connectors: no connector plug-ins are loaded.
    void SetInternalConnectorsOnly(bool internalOnly) { m_internalOnly = internalOnly; }
    bool GetInternalConnectorsOnly() const { return m_internalOnly; }
    ProviderRegistry& GetRegistry() const { return m_registry; }

    // A null provider is refused with a logic exception.
    void RegisterProvider(const TString& className, ProviderPtr provider) override;
    ProviderPtr GetProvider(const TString& className) const override;
    void AddPlatformProvider(const TString& className, ProviderPtr provider) override;

private:
    ProviderFactory m_factory;
    ProviderRegistry& m_registry;
    ConnectorOverrides m_overrides;
    bool m_internalOnly = false;
};

} // namespace Connect
