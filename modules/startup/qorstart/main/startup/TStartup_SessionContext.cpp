/*
 * Gives a thread the context it needs for session work and fills the session with its services.
 * The thread context must be started first, because SessionContext::GetMutable finds the session
 * through the calling thread's context. Stops run newest first, so the session's stop still finds
 * that context and its session before StopThreadContext clears them. The two saved namespaces pass
 * from their own start step to the session's stop.
 */
#include "startup/TStartup.h"

#include "qorconnectorsbase/LogCommandObserver.h"
#include "qorconnectorsbase/ProtocolPool.h"
#include "qorconnectorsbase/StateTrackingProtocolFactory.h"
#include "qorcore/AppConfig.h"
#include "qorcore/AsyncTaskCancel.h"
#include "qorcore/IThreadContext.h"
#include "qorcore/QorvaneAppOptions.h"
#include "qorcore/ThreadContext.h"
#include "qorcoredata/LanguageCode.h"
#include "qorcoreplatform/ObjectFactory.h"
#include "qorcoreplatform/TLog.h"
#include "qordatamodel/ApplicationStylesheet.h"
#include "qornimbo/GeocodingUtils.h"
#include "qorostra/OstraEnvironment.h"
#include "qorquerycache/QueryCacheService.h"
#include "qorqueryfed/OstraFederationEnginePool.h"
#include "qorsys/StartupTrace.h"

namespace {

// Kept for the session-context stop, which restores the local-data namespaces.
RefCntPtr<LocalDataNamespace> s_namespaceForShutdown1;
// Null unless StartSessionContextStaticNamespaces has run. This one is for the standard namespace,
// the one above for the default namespace.
RefCntPtr<LocalDataNamespace> s_namespaceForShutdown2;

} // namespace

void TStartup::StartThreadContextWithoutSessionContext()
{
    StartupTrace::Scope trace("TStartup::StartThreadContextWithoutSessionContext");
    TLog::ActivityInfoFactory::SetFactoryFunction(&TLog::CreateActivityInfoFromContext);
    IThreadContext::Set(makeRefCnt<ThreadContext>()); // the previous context, if any, is released
    IThreadContext::Current().SetProcessContext(makeRefCnt<ProcessContext>());
    RegisterShutdown(u"StopThreadContext", &TStartup::StopThreadContext);
}

// A null session gets a fresh one; a given session is shared by reference count. The stop is
// registered by the step called first, so none is registered here.
void TStartup::StartThreadContext(SessionContext* session)
{
    StartupTrace::Scope trace("TStartup::StartThreadContext");
    StartThreadContextWithoutSessionContext();
    IThreadContext& context = IThreadContext::Current();
    context.SetSessionContext(session ? RefCntPtr<SessionContext>(session) : makeRefCnt<SessionContext>());
}

// Works on the calling thread and throws a logic exception if that thread has no context.
void TStartup::StopThreadContext()
{
    IThreadContext::CleanupThread();
}

void TStartup::StartCancelMgr()
{
    StartupTrace::Scope trace("TStartup::StartCancelMgr");
    AsyncTask::Cancel::Create();
    RegisterShutdown(u"StopCancelMgr", &TStartup::StopCancelMgr);
}

void TStartup::StopCancelMgr()
{
    AsyncTask::Cancel::Set(nullptr);
}

// The first flag makes the preferences use their defaults and leaves the language unset. The
// second turns on lazy connections and state tracking even when the process is not a desktop one.
void TStartup::StartSessionContext(bool first, bool second)
{
    StartupTrace::Scope trace("TStartup::StartSessionContext");
    SessionContext& session = SessionContext::GetMutable();
    session.GetObservable().AddObserver(LogCommandObserver::Singleton());
    if (!first)
        session.SetLanguage_deprecated(LanguageCode::GetUILanguageCode());
    // Throws if the factory cannot supply preferences; nothing below is then set and no stop is
    // registered.
    session.SetPreferences(ObjectFactoryUtils::CreateIPreferences(first));
    ShapeManager::Reset();
    // At most 100 protocols, with an idle time of 0 seconds.
    session.SetProtocolPool(ProtocolPool::MakeNew(100, 0));
    session.SetQueryCacheService(QueryCacheService::MakeNew(QueryCacheService::Config(), nullptr));
    // A temporary that is constructed and destroyed in this statement, before the federation pool
    // is made.
    QorOstraRegistrar{false};
    session.SetOstraFederationPool(OstraFederationEnginePool::MakeNew());
    session.SetTimeZone(qorvane::appoptions::OstraTimeZoneOverride());
    session.SetApplicationStylesheet(makeRefCnt<ApplicationStylesheet>());
    if (second || AppConfig::GetInstance().IsDesktop()) {
        session.SetLazyConnectionsEnabled(true);
        StateTrackingProtocolFactory::SetupSessionContext(SessionContext::GetMutable());
    }
    RegisterShutdown(u"StopSessionContext", &TStartup::StopSessionContext);
}

// Without saved namespaces both settings fall back to the current geocoding namespace. The
// federation pool is released before the protocol pool is shut down.
void TStartup::StopSessionContext()
{
    GeocodingUtils::SetDefaultLocalDataNamespace(s_namespaceForShutdown1 ? s_namespaceForShutdown1
                                                                         : GeocodingUtils::GetGeocodingNamespace());
    GeocodingUtils::SetStandardLocalDataNamespace(s_namespaceForShutdown2 ? s_namespaceForShutdown2
                                                                          : GeocodingUtils::GetGeocodingNamespace());
    SessionContext::GetMutable().SetOstraFederationPool(nullptr);
    // The local pointer holds a reference for the whole of the shutdown call.
    RefCntPtr<IProtocolPool> pool = ProtocolPool::Get();
    pool->Shutdown(); // a session without a pool throws the null-dereference logic exception
}

// The matching stop leaves both pointers set, so StopSessionContext finds them whichever of the
// two steps was started first.
void TStartup::StartSessionContextStaticNamespaces()
{
    StartupTrace::Scope trace("TStartup::StartSessionContextStaticNamespaces");
    s_namespaceForShutdown1 = GeocodingUtils::GetGeocodingNamespace();
    s_namespaceForShutdown2 = GeocodingUtils::GetGeocodingNamespace();
    RegisterShutdown(u"StopSessionContextStaticNamespaces", &TStartup::StopSessionContextStaticNamespaces);
}

void TStartup::StopSessionContextStaticNamespaces()
{
}

// An unregistered class and an object of the wrong type both end as a null pointer here, and both
// throw.
RefCntPtr<IPreferences> ObjectFactoryUtils::CreateIPreferences(bool useDefaults)
{
    const RefCntPtr<RefCntObject> object = CreateObject(u"QorData", u"PreferencesID");
    RefCntPtr<IPreferences> preferences(dynamic_cast<IPreferences*>(object.get()));
    if (!preferences)
        ThrowLogicException("modules/platform/qorcore/public/core/IPreferences", 78, TString(u"prefs"));
    preferences->SetUseDefaults(useDefaults);
    return preferences;
}
