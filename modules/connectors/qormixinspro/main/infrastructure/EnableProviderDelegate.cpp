/*
 * Holds the parts of the enabling delegates that do not depend on the delegate type: finding the
 * provider for protocol operations, and putting a remote flag in front of a data connection
 * function. The gated function hands a call made with the flag off to RefuseDataConnection, which
 * always ends in an exception.
 */
#include "infrastructure/EnableProviderDelegate.h"

#include "infrastructure/FeatureFlagEnableProviderDelegate.h"
#include "qorconnect/ConnectivityException.h"
#include "qorcore/LocalizedStrings.h"
#include "qorcore/RemoteFeatureFlags.h"
#include "qorsys/QorErrorsError.h"

namespace Connect::Detail {

const Provider& ProtocolProvider(const Provider& self)
{
    // Two steps: the first GetDelegate gives the wrapped provider, the second gives the one it
    // names right now. For a dispatcher whose flagged delegate is switched on, that is the flagged
    // delegate.
    const Provider* target = self.GetDelegate()->GetDelegate();
    if (!target)
        ThrowLogicException("EnableProviderDelegate", __LINE__,
                            u"The wrapped provider names no provider for the protocol operations",
                            QorErrorsError::LogicAssert_0x5B0E7C31());
    if (target == &self)
        ThrowLogicException("EnableProviderDelegate", __LINE__,
                            u"The wrapped provider names the delegate itself for the protocol operations",
                            QorErrorsError::LogicAssert_0x5B0E7C31());
    return *target;
}

std::function<DataConnectionPtr(const AttributeMap&)> GateDataConnections(
    std::function<DataConnectionPtr(const AttributeMap&)> inner, FeatureFlagId flag)
{
    // An empty function stays empty, so a caller testing the result still sees that there is none.
    if (!inner)
        return {};
    return [inner = std::move(inner), flag](const AttributeMap& attributes) -> DataConnectionPtr {
        // Asked on every call, so a switch also affects functions already handed out. The refusal
        // does not return, so inner runs only with the flag on.
        if (!RemoteFeatureFlags::IsOn(flag))
            RefuseDataConnection(attributes);
        return inner(attributes);
    };
}

void RefuseDataConnection(const AttributeMap& attributes)
{
    const TString className = LookupString(attributes, u"class");
    const TString message = TFormat(LookupTFmtStr(0x604D4C87), className);
    const TError::ErrorInfo info(QorErrorsError::AutoGen_0x6CE8887E(), TError::ErrorSource(4), 2);
    const ConnectivityErrorInfo details(DataSourceExceptionType{69}, className, {}, {}, {}, {},
                                        u"ConnectivityStage::Unknown", QueryCategory{0});
    if (std::unique_ptr<ConnectivityException> exception = ConnectivityExceptionFactory::Create(message, info, details))
        exception->Throw();
    // The factory made nothing, or its exception's Throw returned: the construction must
    // fail all the same, never come back as a null connection.
    throw ConnectivityException(message, info, details);
}

} // namespace Connect::Detail
