#pragma once
// The provider delegate classes that the registration table registers, one per
// connection class (the Athena and RedShift delegates each serve two alternative
// class names). Each wraps the provider that the registration context holds for its
// class; see EnableProviderDelegate and FeatureFlagEnableProviderDelegate. Nineteen
// answer the supported authentication options themselves, from a table of their own
// that is built at the first call and kept for the rest of the process.

#include "infrastructure/EnableProviderDelegate.h"
#include "infrastructure/FeatureFlagEnableProviderDelegate.h"

namespace Connect {

#define QOR_PROVIDER_DELEGATE(Name)                                                          \
    class Name##ProviderDelegate final : public EnableProviderDelegate<Name##ProviderDelegate> { \
    public:                                                                                  \
        explicit Name##ProviderDelegate(ProviderPtr provider) : EnableProviderDelegate(std::move(provider)) {} \
    };
#define QOR_PROVIDER_DELEGATE_AUTH(Name)                                                     \
    class Name##ProviderDelegate final : public EnableProviderDelegate<Name##ProviderDelegate> { \
    public:                                                                                  \
        explicit Name##ProviderDelegate(ProviderPtr provider) : EnableProviderDelegate(std::move(provider)) {} \
        const AuthOptionMap& GetSupportedAuthOptions() const override;                       \
    };
#define QOR_PROVIDER_DELEGATE_GATED(Name, flag)                                              \
    class Name##ProviderDelegate final                                                       \
        : public FeatureFlagEnableProviderDelegate<Name##ProviderDelegate> {                 \
    public:                                                                                  \
        static constexpr FeatureFlagId kDataConnectionFlag = flag;                           \
        explicit Name##ProviderDelegate(ProviderPtr provider)                                \
            : FeatureFlagEnableProviderDelegate(std::move(provider), kDataConnectionFlag)    \
        {                                                                                    \
        }                                                                                    \
    };
#include "infrastructure/ProviderDelegates.def"

} // namespace Connect
