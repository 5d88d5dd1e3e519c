#pragma once
// Providers that stand in front of other providers and pass every question on.
//
// SingleProviderDelegateBase holds exactly one delegate for life. ProviderDelegate<Base>
// implements every provider operation by calling the same operation, with the same
// arguments, on the delegate that answers now (Base::GetDelegateInternal) and returning
// its result unchanged; it adds no behaviour, catches nothing and checks nothing.
// Base is SingleProviderDelegateBase or MultiProviderDelegateBase.

#include "qorconnect/Provider.h"

#include <utility>

namespace Connect {

class SingleProviderDelegateBase : public Provider {
public:
    // A null provider is refused with the logic exception "m_delegate".
    explicit SingleProviderDelegateBase(ProviderPtr provider);

    // Always raises NotImplementedException: the delegate is fixed for life.
    void AddDelegate(ProviderPtr provider) override;

protected:
    // The provider that answers: always the one given at construction.
    Provider* GetDelegateInternal() const { return m_delegate.get(); }

    ProviderPtr m_delegate;
};

template <typename Base>
class ProviderDelegate : public Base {
public:
    explicit ProviderDelegate(ProviderPtr provider) : Base(std::move(provider)) {}

    Provider* GetDelegate() const override { return this->GetDelegateInternal(); }

#define QOR_PROVIDER_OP0(Name, Result) \
    Result Name() const override { return this->GetDelegateInternal()->Name(); }
#define QOR_PROVIDER_OP1(Name, Result, P1) \
    Result Name(P1 a1) const override { return this->GetDelegateInternal()->Name(std::forward<P1>(a1)); }
#define QOR_PROVIDER_OP2(Name, Result, P1, P2)                                                  \
    Result Name(P1 a1, P2 a2) const override                                                     \
    {                                                                                            \
        return this->GetDelegateInternal()->Name(std::forward<P1>(a1), std::forward<P2>(a2));    \
    }
#include "qorconnect/ProviderOperations.def"
};

} // namespace Connect
