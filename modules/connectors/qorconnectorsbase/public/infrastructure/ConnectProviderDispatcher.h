#pragma once
// The provider dispatcher: one per connection class, in front of the providers that
// can serve the class. Every question goes to the provider that should answer at the
// moment of the question (the pick rule of MultiProviderDelegateBase), so a remote
// feature flag switched at run time takes effect on the next call, also through
// functions handed out before the switch.

#include "infrastructure/ConnectProviderDelegate.h"

#include <vector>

namespace Connect {

// A provider with several delegates that picks, on every call, which one answers.
//
// Not locked: the delegate list changes only in AddDelegate, which must not overlap
// calls on the same object. Calls alone may run on any number of threads at once.
class MultiProviderDelegateBase : public Provider {
public:
    // Starts with `provider` as the first delegate (AddDelegate).
    explicit MultiProviderDelegateBase(ProviderPtr provider);

    // Adds a delegate: a flagged one (GetFeatureFlag() != 0) answers while its remote
    // flag is on; a flagless one becomes the default provider. A refused provider
    // leaves the object unchanged: a null one raises the null-pointer logic exception,
    // a second flagless one the logic exception "!m_defaultProvider".
    void AddDelegate(ProviderPtr provider) override;

protected:
    // The pick rule: the first delegate, in the order added, whose flag is not 0 and
    // whose remote flag is on; else the default provider; else the first delegate.
    // Nothing is cached.
    Provider* GetDelegateInternal() const;

    const std::vector<ProviderPtr>& Delegates() const { return m_delegates; }

private:
    std::vector<ProviderPtr> m_delegates;
    ProviderPtr m_defaultProvider;
};

// Made only with makeRefCnt<ProviderDispatcher>(className, provider), so a counted
// reference owns it from the start: the functions it hands out keep it alive through
// one more, and releasing theirs never deletes a dispatcher that something else owns.
class ProviderDispatcher final : public ProviderDelegate<MultiProviderDelegateBase> {
    template <typename T, typename... Args>
    friend RefCntPtr<T>(::makeRefCnt)(Args&&... args);

    ProviderDispatcher(const TString& className, ProviderPtr provider);

public:
    const TString& GetClassName() const { return m_className; }

    // Each getter of a function returns a function that picks the delegate when it is
    // called, asks that delegate for its function then, and calls it; an empty
    // function of the delegate gives the result type's default value (nothing, null,
    // false, an empty text or map, the default collation).
#define QOR_PROVIDER_OP0(Name, Result)
#define QOR_PROVIDER_OP1(Name, Result, P1)
#define QOR_PROVIDER_OP2(Name, Result, P1, P2)
#define QOR_PROVIDER_FN(Name, Result, ...) \
    std::function<Result(__VA_ARGS__)> Name() const override { return Defer(&Provider::Name); }
#include "qorconnect/ProviderOperations.def"

    // Records the parser of every delegate in the process-wide parser tables, under
    // this dispatcher's class name and the delegate's flag, and returns ParseByClass.
    ParserFunc GetParserFunc() const override;

    // The one parser function of all dispatchers: reads the connection's "class"
    // attribute and calls the parser recorded for the first of that class's flags that
    // is on (none when that flag has no parser), or, with no flag on, the parser of
    // the class's flagless delegate. Does nothing for a class without parsers.
    static void ParseByClass(const DOMElement& element, IDataConnection& connection);

    // The flags ParseByClass asks for `className`, in order: each flagged delegate's
    // flag as GetParserFunc first recorded it, once.
    static std::vector<FeatureFlagId> RecordedFlags(const TString& className);

private:
    template <typename R, typename... P>
    std::function<R(P...)> Defer(std::function<R(P...)> (Provider::*getter)() const) const
    {
        // The counted reference keeps this dispatcher alive as long as the function.
        return [self = RefCntPtr<const ProviderDispatcher>(this), getter](P... args) -> R {
            return self->Dispatch(getter, std::forward<P>(args)...);
        };
    }

    template <typename R, typename... P, typename... A>
    R Dispatch(std::function<R(P...)> (Provider::*getter)() const, A&&... args) const
    {
        std::function<R(P...)> fn = (GetDelegateInternal()->*getter)();
        if (!fn)
            return R();
        return fn(std::forward<A>(args)...);
    }

    TString m_className;
};

} // namespace Connect
