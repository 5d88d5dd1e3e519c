#pragma once
// The registration context: what the platform's data-source registration hands to
// every registration object, to register providers by connection class name.

#include "qorconnect/Provider.h"

namespace Connect {

class IRegistrationContext {
public:
    virtual ~IRegistrationContext() = default;

    // Makes `provider` the provider of the class, in place of any earlier one.
    virtual void RegisterProvider(const TString& className, ProviderPtr provider) = 0;
    // The provider of the class; null when the context holds none.
    virtual ProviderPtr GetProvider(const TString& className) const = 0;
    // The platform's own provider of a class: the context makes what it holds for the
    // class from it (see RegistrationContext). Not counted as a registration.
    virtual void AddPlatformProvider(const TString& className, ProviderPtr provider) = 0;
};

} // namespace Connect
