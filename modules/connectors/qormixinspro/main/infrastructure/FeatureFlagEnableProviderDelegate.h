#pragma once
// A provider delegate whose class builds data connections only while a remote feature
// flag is on. The flag is asked at every construction; while it is off, construction
// fails with a connectivity exception (0x6CE8887E) that names the connection's class.
// A wrapped provider without a data-connection constructor gives none, whatever the flag.

#include "infrastructure/EnableProviderDelegate.h"

namespace Connect {

namespace Detail {
// The constructor that builds through `inner` while `flag` is on and refuses otherwise;
// empty when `inner` is. It holds copies of both and nothing of the delegate, so it
// may outlive the delegate.
std::function<DataConnectionPtr(const AttributeMap&)> GateDataConnections(
    std::function<DataConnectionPtr(const AttributeMap&)> inner, FeatureFlagId flag);
// The refusal: always throws the connectivity exception, never returns.
[[noreturn]] void RefuseDataConnection(const AttributeMap& attributes);
} // namespace Detail

template <typename Derived>
class FeatureFlagEnableProviderDelegate : public EnableProviderDelegate<Derived> {
public:
    FeatureFlagEnableProviderDelegate(ProviderPtr provider, FeatureFlagId dataConnectionFlag)
        : EnableProviderDelegate<Derived>(std::move(provider)), m_dataConnectionFlag(dataConnectionFlag)
    {
    }

    FeatureFlagId GetDataConnectionFlag() const { return m_dataConnectionFlag; }

    std::function<DataConnectionPtr(const AttributeMap&)> GetDataConnectionConstructor() const override
    {
        // The wrapped provider itself, not the provider it names.
        return Detail::GateDataConnections(this->m_delegate->GetDataConnectionConstructor(), m_dataConnectionFlag);
    }

private:
    const FeatureFlagId m_dataConnectionFlag;
};

} // namespace Connect
