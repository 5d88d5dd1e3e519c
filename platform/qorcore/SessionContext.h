#pragma once
// A session's services: preferences, protocol pool, query cache, language, time zone,
// stylesheet and the database engine's federation pool. The current thread's
// context carries the session context that work runs against.

#include "qorcore/IApplicationStylesheet.h"
#include "qorcore/IOstraFederationPool.h"
#include "qorcore/IPreferences.h"
#include "qorcore/IProtocolPool.h"
#include "qorcore/IQueryCacheService.h"
#include "qorcore/ISessionObserver.h"
#include "qorsys/RefCount.h"
#include "qorsys/TString.h"

#include <mutex>

class SessionContext : public RefCntObject {
public:
    SessionContext();
    ~SessionContext() override;

    // The session context of the calling thread's context. Throws the thread-context
    // logic exception without a thread context, and the null-dereference one when the
    // context carries no session.
    static SessionContext& GetMutable();

    SessionObservable& GetObservable() { return m_observable; }

    void SetLanguage_deprecated(TString language);
    TString GetLanguage() const;
    void SetPreferences(RefCntPtr<IPreferences> preferences);
    RefCntPtr<IPreferences> GetPreferences() const;
    void SetProtocolPool(RefCntPtr<IProtocolPool> pool);
    RefCntPtr<IProtocolPool> GetProtocolPool() const;
    void SetQueryCacheService(RefCntPtr<IQueryCacheService> service);
    RefCntPtr<IQueryCacheService> GetQueryCacheService() const;
    void SetOstraFederationPool(RefCntPtr<IOstraFederationPool> pool);
    RefCntPtr<IOstraFederationPool> GetOstraFederationPool() const;
    // Empty: the system's time zone.
    void SetTimeZone(TString timeZone);
    TString GetTimeZone() const;
    void SetApplicationStylesheet(RefCntPtr<IApplicationStylesheet> stylesheet);
    RefCntPtr<IApplicationStylesheet> GetApplicationStylesheet() const;
    void SetLazyConnectionsEnabled(bool enabled);
    bool GetLazyConnectionsEnabled() const;

private:
    mutable std::mutex m_mutex;
    SessionObservable m_observable;
    TString m_language;
    TString m_timeZone;
    RefCntPtr<IPreferences> m_preferences;
    RefCntPtr<IProtocolPool> m_protocolPool;
    RefCntPtr<IQueryCacheService> m_queryCache;
    RefCntPtr<IOstraFederationPool> m_federationPool;
    RefCntPtr<IApplicationStylesheet> m_stylesheet;
    bool m_lazyConnections = false;
};
