/*
 * Holds a session's services and settings behind one mutex, and finds the session of the calling
 * thread through its thread context. A macro writes the setter and getter pairs, so every value
 * they cover follows the same locking.
 */
#include "qorcore/SessionContext.h"

#include "qorcore/IThreadContext.h"
#include "qorsys/StartupTrace.h"

SessionContext::SessionContext()
{
    StartupTrace::Record("+ SessionContext");
}

SessionContext::~SessionContext()
{
    StartupTrace::Record("- SessionContext");
}

// The returned reference does not keep the session alive: it holds good as long as the thread
// context, or another owner, keeps its reference.
SessionContext& SessionContext::GetMutable()
{
    RefCntPtr<SessionContext> session = IThreadContext::Current().GetSessionContext();
    return *session; // the context keeps its own reference
}

// The getter returns a copy made under the lock, so the caller can go on using it while another
// thread sets a new value. The lock covers one call: two getters in a row may see values from
// before and after a change.
#define QOR_SESSION_VALUE(type, setter, getter, member) \
    void SessionContext::setter(type value)             \
    {                                                   \
        std::lock_guard lock(m_mutex);                  \
        member = std::move(value);                      \
    }                                                   \
    type SessionContext::getter() const                 \
    {                                                   \
        std::lock_guard lock(m_mutex);                  \
        return member;                                  \
    }

QOR_SESSION_VALUE(TString, SetLanguage_deprecated, GetLanguage, m_language)
QOR_SESSION_VALUE(RefCntPtr<IPreferences>, SetPreferences, GetPreferences, m_preferences)
QOR_SESSION_VALUE(RefCntPtr<IProtocolPool>, SetProtocolPool, GetProtocolPool, m_protocolPool)
QOR_SESSION_VALUE(RefCntPtr<IQueryCacheService>, SetQueryCacheService, GetQueryCacheService, m_queryCache)
QOR_SESSION_VALUE(RefCntPtr<IOstraFederationPool>, SetOstraFederationPool, GetOstraFederationPool, m_federationPool)
QOR_SESSION_VALUE(TString, SetTimeZone, GetTimeZone, m_timeZone)
QOR_SESSION_VALUE(RefCntPtr<IApplicationStylesheet>, SetApplicationStylesheet, GetApplicationStylesheet, m_stylesheet)
QOR_SESSION_VALUE(bool, SetLazyConnectionsEnabled, GetLazyConnectionsEnabled, m_lazyConnections)

#undef QOR_SESSION_VALUE
