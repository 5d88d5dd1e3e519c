/*
 * Checks the thread context, cancellation and session steps together with their stops. Tests keep
 * their own references to the objects a step creates, so that after TStartup::Stop they can
 * inspect them and use reference counts to show that nothing else holds them. Failures are checked
 * by the text, source and line of the logic exception, and stop order by the trace. Tests of the
 * session step start a thread context first, because the session is reached through it.
 */
#include "StepTestSupport.h"

#include "qorconnectorsbase/LogCommandObserver.h"
#include "qorconnectorsbase/ProtocolPool.h"
#include "qorcore/AsyncTaskCancel.h"
#include "qorcore/IThreadContext.h"
#include "qorcoreplatform/ObjectFactory.h"
#include "qorcoredata/LanguageCode.h"
#include "qordatamodel/Preferences.h"
#include "qornimbo/GeocodingUtils.h"

namespace {

// Registers the preferences class because StartSessionContext creates its preferences through the
// object factory and throws without it.
class ContextTest : public StepTest {
protected:
    void SetUp() override
    {
        StepTest::SetUp();
        Preferences::RegisterWithObjectFactory();
    }
};

// Compares the source and line as well as the text, because a text such as "p" says little by
// itself. An exception of another type is not caught here.
template <typename F>
void ExpectLogicException(F&& f, const std::string& text, const std::string& source, int line)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const LogicException& e) {
        EXPECT_EQ(e.GetMessage().toStdString(), text);
        EXPECT_EQ(e.GetSource(), source);
        EXPECT_EQ(e.GetLine(), line);
    }
}

} // namespace

TEST_F(ContextTest, ThreadContextLivesUntilItsStop)
{
    TStartup::StartThreadContext(nullptr);
    // These references outlive the stop, so the objects can still be examined after the thread has
    // let go of them.
    RefCntPtr<IThreadContext> context = IThreadContext::Get();
    ASSERT_TRUE(context);
    RefCntPtr<ProcessContext> process = context->GetProcessContext();
    RefCntPtr<SessionContext> session = context->GetSessionContext();
    ASSERT_TRUE(process);
    ASSERT_TRUE(session);
    EXPECT_EQ(&SessionContext::GetMutable(), session.get());

    TStartup::Stop();
    // The thread's slot and the context gave up their references: only ours are left.
    EXPECT_FALSE(IThreadContext::Get());
    EXPECT_EQ(context->GetRefCount(), 1);
    EXPECT_EQ(process->GetRefCount(), 1);
    EXPECT_EQ(session->GetRefCount(), 1);
    // The context is still alive through our pointer, yet its stop has already emptied it.
    EXPECT_FALSE(context->GetSessionContext());
    EXPECT_FALSE(context->GetProcessContext());
    EXPECT_TRUE(context->GetActivityId().IsNull());

    // Drops the last references before the trace is read, which must then hold a "- " line for
    // each of the three objects.
    context.reset();
    process.reset();
    session.reset();
    const auto trace = Trace();
    for (const char* gone : {"- ThreadContext", "- ProcessContext", "- SessionContext"})
        EXPECT_TRUE(Contains(trace, gone)) << gone;
}

TEST_F(ContextTest, ThreadContextTakesAGivenSession)
{
    RefCntPtr<SessionContext> given = makeRefCnt<SessionContext>();
    TStartup::StartThreadContext(given.get());
    EXPECT_EQ(IThreadContext::Current().GetSessionContext().get(), given.get());

    // A second start replaces the context; the first one is released.
    RefCntPtr<IThreadContext> first = IThreadContext::Get();
    // This form sets no session, so the new context has none although the old one did. A count of
    // 1 on the old context shows that the thread no longer holds it.
    TStartup::StartThreadContextWithoutSessionContext();
    EXPECT_NE(IThreadContext::Get().get(), first.get());
    EXPECT_EQ(first->GetRefCount(), 1);
    EXPECT_FALSE(IThreadContext::Current().GetSessionContext());
}

// Both calls need the thread's context and fail at the same check, so they report the same text,
// source and line.
TEST_F(ContextTest, NoThreadContextIsALogicError)
{
    const std::string header = "modules/platform/qorcore/public/core/IThreadContext";
    ExpectLogicException([] { IThreadContext::CleanupThread(); }, "p", header, 47);
    ExpectLogicException([] { SessionContext::GetMutable(); }, "p", header, 47);
}

// Starts all three steps in their normal order and checks the session's contents, then what the
// stops leave behind.
TEST_F(ContextTest, SessionServicesAndTheirStop)
{
    TStartup::StartThreadContext(nullptr);
    TStartup::StartCancelMgr();
    TStartup::StartSessionContext(true, false);

    SessionContext& session = SessionContext::GetMutable();
    // The first flag is true, so the language is left unset and the preferences use their
    // defaults.
    EXPECT_TRUE(session.GetLanguage().isEmpty());
    EXPECT_FALSE(session.GetLazyConnectionsEnabled()); // not a desktop process
    ASSERT_TRUE(session.GetPreferences());
    EXPECT_TRUE(session.GetPreferences()->GetUseDefaults());
    // Held here so that the pool can be checked after the session is gone.
    const RefCntPtr<IProtocolPool> pool = session.GetProtocolPool();
    ASSERT_TRUE(pool);
    EXPECT_EQ(static_cast<ProtocolPool*>(pool.get())->GetMaxProtocols(), 100);
    EXPECT_EQ(static_cast<ProtocolPool*>(pool.get())->GetIdleSeconds(), 0);
    EXPECT_TRUE(session.GetQueryCacheService());
    EXPECT_TRUE(session.GetOstraFederationPool());
    EXPECT_TRUE(session.GetApplicationStylesheet());
    EXPECT_EQ(session.GetObservable().GetObservers(), std::vector<ISessionObserver*>{LogCommandObserver::Singleton()});

    TStartup::Stop();
    EXPECT_TRUE(pool->IsShutdown());
    // The session's stop shuts the pool down but leaves it in the session; that reference goes
    // later, with the thread context.
    EXPECT_EQ(pool->GetRefCount(), 1); // the session went with the thread context
    EXPECT_FALSE(AsyncTask::Cancel::Get());
    // No namespaces were saved in this test, so this covers the fallback to the geocoding
    // namespace.
    EXPECT_EQ(GeocodingUtils::GetDefaultLocalDataNamespace().get(), GeocodingUtils::GetGeocodingNamespace().get());
    EXPECT_EQ(GeocodingUtils::GetStandardLocalDataNamespace().get(), GeocodingUtils::GetGeocodingNamespace().get());

    // Newest first: the session's stop, then cancellation, then the thread context.
    std::vector<std::string> stops;
    for (const auto& line : Trace())
        if (line.starts_with("stop "))
            stops.push_back(line);
    EXPECT_EQ(stops, (std::vector<std::string>{"stop StopSessionContext", "stop StopCancelMgr", "stop StopThreadContext"}));
}

// The opposite flags: the language is set, the preferences do not use defaults, and the second
// flag alone turns lazy connections on.
TEST_F(ContextTest, SessionFlagsSetLanguageAndLazyConnections)
{
    TStartup::StartThreadContext(nullptr);
    TStartup::StartSessionContext(false, true);
    SessionContext& session = SessionContext::GetMutable();
    EXPECT_EQ(session.GetLanguage(), LanguageCode::GetUILanguageCode());
    EXPECT_FALSE(session.GetPreferences()->GetUseDefaults());
    EXPECT_TRUE(session.GetLazyConnectionsEnabled());
}

TEST_F(ContextTest, StaticNamespacesAreRestoredAtTheSessionStop)
{
    TStartup::StartThreadContext(nullptr);
    TStartup::StartSessionContext(true, false);
    // Started last, so its stop runs before the session's. That stop is empty, so the saved
    // namespaces are still there when the session's stop needs them.
    TStartup::StartSessionContextStaticNamespaces();
    // Moves the default away first; otherwise the check below would pass even if nothing were
    // restored.
    GeocodingUtils::SetDefaultLocalDataNamespace(makeRefCnt<LocalDataNamespace>(u"elsewhere"));
    TStartup::Stop();
    EXPECT_EQ(GeocodingUtils::GetDefaultLocalDataNamespace().get(), GeocodingUtils::GetGeocodingNamespace().get());
    EXPECT_TRUE(Contains(Trace(), "stop StopSessionContextStaticNamespaces"));
}

// Calls the stop directly so that the exception can be caught. The shutdown stack runs its
// callbacks in a destructor, which may not let an exception out.
TEST_F(ContextTest, SessionStopWithoutAPoolIsANullDereference)
{
    TStartup::StartThreadContext(nullptr);
    TStartup::StartSessionContext(true, false);
    SessionContext::GetMutable().SetProtocolPool(nullptr);
    try {
        TStartup::StopSessionContext();
        FAIL() << "no exception";
    } catch (const LogicException& e) {
        EXPECT_EQ(e.GetMessage().toStdString(), "Null RefCntPtr<IProtocolPool> dereferenced");
        EXPECT_EQ(e.GetSource(), "modules/foundation/lodra/qorsys/public/qorsys/ReferenceCount");
        EXPECT_EQ(e.GetLine(), 381);
        EXPECT_EQ(e.GetError().GetId(), 0x00BF554Au);
        EXPECT_EQ(e.GetErrorName().toStdString(), "LogicException_LogicAssert_0x00BF554A");
    }
    // Inside TStartup::Stop the same failure would end the process; give the
    // registered stop a pool again.
    SessionContext::GetMutable().SetProtocolPool(ProtocolPool::MakeNew(1, 0));
}

TEST_F(ContextTest, PreferencesMissingFromTheFactory)
{
    // Undoes the registration made in SetUp.
    ObjectFactory::Unregister(u"QorData", u"PreferencesID");
    ExpectLogicException([] { ObjectFactoryUtils::CreateIPreferences(true); }, "prefs",
                         "modules/platform/qorcore/public/core/IPreferences", 78);
    // The session step stops at the preferences: nothing after them is set.
    TStartup::StartThreadContext(nullptr);
    // The exception comes before the step registers its stop, so only the thread context's stop is
    // left to run.
    EXPECT_THROW(TStartup::StartSessionContext(true, false), LogicException);
    // The pool is set after the preferences, so its absence shows where the step ended.
    EXPECT_FALSE(SessionContext::GetMutable().GetProtocolPool());
}
