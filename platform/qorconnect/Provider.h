#pragma once
// Connect::Provider: what the connectivity layer asks about one connection class
// (dialects, constructors of connections, protocols and databases, authentication,
// formatting, links). Providers are reference counted and held as ProviderPtr.
//
// A provider may stand in front of other providers (its delegates) and pass each
// question on; GetDelegate names the one that answers at the moment of the call.

#include "qorconnect/ConnectivityTypes.h"
#include "qorconnectorsbase/AuthenticationEnums.h"
#include "qorcoredata/AttributeMap.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorcoredata/VersionNumber.h"
#include "qorsys/RefCount.h"
#include "qorsys/TString.h"

#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace Connect {

class IRegistrationContext;
class Provider;

using ProviderPtr = RefCntPtr<Provider, RefCntObject>;
using DataConnectionPtr = RefCntPtr<IDataConnection, RefCntObject>;
using ProtocolPtr = RefCntPtr<IProtocol, RefCntObject>;
using ConnectionConfigPtr = RefCntPtr<DSConnectionConfig, RefCntObject>;
using DataSourcePtr = RefCntPtr<IDataSource, RefCntObject>;
using ConstDataSourcePtr = RefCntPtr<const IDataSource, RefCntObject>;
// Reads a saved connection element into a connection.
using ParserFunc = void (*)(const DOMElement&, IDataConnection&);

class Provider : public RefCntObject {
public:
    // The signature types, also for implementers outside this namespace.
    using IRegistrationContext = Connect::IRegistrationContext;
    using ProviderPtr = Connect::ProviderPtr;
    using DataConnectionPtr = Connect::DataConnectionPtr;
    using ProtocolPtr = Connect::ProtocolPtr;
    using ConnectionConfigPtr = Connect::ConnectionConfigPtr;
    using DataSourcePtr = Connect::DataSourcePtr;
    using ConstDataSourcePtr = Connect::ConstDataSourcePtr;
    using ParserFunc = Connect::ParserFunc;

    ~Provider() override = default;

    // Adds a provider that this one may pass questions to.
    virtual void AddDelegate(ProviderPtr provider) = 0;
    // The provider that answers now: a delegate, or this provider when it answers
    // itself. Not owned; valid while this provider lives.
    virtual Provider* GetDelegate() const = 0;

    // A provider's feature flag (GetFeatureFlag) is 0 for a flagless provider, or the
    // remote feature flag under which it is the one to ask.
#define QOR_PROVIDER_OP0(Name, Result) virtual Result Name() const = 0;
#define QOR_PROVIDER_OP1(Name, Result, P1) virtual Result Name(P1) const = 0;
#define QOR_PROVIDER_OP2(Name, Result, P1, P2) virtual Result Name(P1, P2) const = 0;
#include "qorconnect/ProviderOperations.def"
};

// AddDelegate, GetDelegate and the listed operations.
inline constexpr int kProviderOperationCount = 2
#define QOR_PROVIDER_OP0(Name, Result) +1
#define QOR_PROVIDER_OP1(Name, Result, P1) +1
#define QOR_PROVIDER_OP2(Name, Result, P1, P2) +1
#include "qorconnect/ProviderOperations.def"
    ;
static_assert(kProviderOperationCount == 80);

} // namespace Connect
