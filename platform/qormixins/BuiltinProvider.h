#pragma once
// The platform's own provider of a connection class. This installation carries no
// database drivers, so a built-in provider answers every question with the neutral
// value: false, 0, empty texts and maps, no dialect, no constructors (empty
// functions), no parser, no feature flag. It answers itself (GetDelegate) and takes
// no delegates.

#include "qorconnect/Provider.h"

#include <type_traits>

namespace Connect {

class BuiltinProvider : public Provider {
public:
    // Raises NotImplementedException: a built-in provider answers itself.
    void AddDelegate(ProviderPtr provider) override;
    Provider* GetDelegate() const override { return const_cast<BuiltinProvider*>(this); }

#define QOR_PROVIDER_OP0(Name, Result) \
    Result Name() const override { return Neutral<Result>(); }
#define QOR_PROVIDER_OP1(Name, Result, P1) \
    Result Name(P1) const override { return Neutral<Result>(); }
#define QOR_PROVIDER_OP2(Name, Result, P1, P2) \
    Result Name(P1, P2) const override { return Neutral<Result>(); }
#include "qorconnect/ProviderOperations.def"

private:
    template <typename R>
    static R Neutral()
    {
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_reference_v<R>) {
            static const std::remove_cvref_t<R> empty{};
            return empty;
        } else {
            return R{};
        }
    }
};

} // namespace Connect
