#pragma once
// The base of every provider delegate that the registration table registers: it wraps
// the provider that the registration context holds for a class and forwards every
// operation to it, except the protocol operations, which it takes one level further
// down: from the provider that the wrapped provider names (GetDelegate) at the moment
// of the call. For a provider dispatcher that is the delegate its pick rule chooses
// then; the function GetProtocolConstructor returns is that provider's own.
//
// Derived is the delegate class itself, so that each class has a base of its own.

#include "infrastructure/ConnectProviderDelegate.h"

namespace Connect {

namespace Detail {
// The provider that answers the protocol operations for `self`. A wrapped provider
// that names no provider, or names `self` (which would ask itself forever), is
// refused with a logic exception (0x5B0E7C31).
const Provider& ProtocolProvider(const Provider& self);
} // namespace Detail

template <typename Derived>
class EnableProviderDelegate : public ProviderDelegate<SingleProviderDelegateBase> {
public:
    explicit EnableProviderDelegate(ProviderPtr provider) : ProviderDelegate(std::move(provider)) {}

    bool CanInstantiateProtocol() const override { return Detail::ProtocolProvider(*this).CanInstantiateProtocol(); }
    std::function<ProtocolPtr(const AttributeMap&)> GetProtocolConstructor() const override
    {
        return Detail::ProtocolProvider(*this).GetProtocolConstructor();
    }
};

} // namespace Connect
