/*
 * Keeps one context per thread in a thread-local slot and implements the values of that context
 * behind a mutex. The slot is a raw pointer that owns one reference: IThreadContext::Set does the
 * counting, while QorvaneTls::SetThreadContext only stores the pointer and adjusts no count. Get
 * hands out a counted reference, and CleanupThread empties the values before it empties the slot.
 */
#include "qorcore/ThreadContext.h"

#include "qorcoredata/FeatureFlags.h"
#include "qorsys/StartupTrace.h"

namespace {
thread_local IThreadContext* t_context = nullptr;
constexpr FeatureFlagId kLogActivityContext = 0x5D240A34;
} // namespace

IThreadContext* QorvaneTls::GetThreadContext()
{
    return t_context;
}

void QorvaneTls::SetThreadContext(IThreadContext* context)
{
    t_context = context;
}

RefCntPtr<IThreadContext> IThreadContext::Set(RefCntPtr<IThreadContext> context)
{
    RefCntPtr<IThreadContext> previous(QorvaneTls::GetThreadContext()); // a reference for the result
    if (context)
        context->AddRef(); // the slot's reference
    QorvaneTls::SetThreadContext(context.get());
    // Released only after the slot has changed. Setting the same context again leaves the slot's
    // share as it was: one reference added above, one dropped here.
    if (previous)
        previous->Release(); // the reference the slot held
    return previous;
}

RefCntPtr<IThreadContext> IThreadContext::Get()
{
    return RefCntPtr<IThreadContext>(QorvaneTls::GetThreadContext());
}

void IThreadContext::CleanupThread()
{
    // The values go first, while the slot still names the context: whoever else holds a reference
    // then keeps an emptied context, not this thread's session.
    Current().SetActivityId(TUUID());
    Current().SetSessionContext(nullptr);
    Current().SetProcessContext(nullptr);
    Current().SetUserData(nullptr);
    Current().ClearCaches();
    Set(nullptr); // the returned context dies with the temporary, normally destroying it
}

TString TLog::CreateActivityInfoFromContext()
{
    if (!FeatureFlags::IsOn(kLogActivityContext))
        return TString();
    IThreadContext* context = QorvaneTls::GetThreadContext();
    if (!context)
        return TString();
    const TUUID id = context->GetActivityId();
    return id.IsNull() ? TString() : TString(id.ToString(0));
}

ThreadContext::ThreadContext() : m_activity(TUUID::CreateUUID())
{
    StartupTrace::Record("+ ThreadContext");
}

ThreadContext::~ThreadContext()
{
    StartupTrace::Record("- ThreadContext");
}

// The getters copy under the lock, so a caller's reference stays valid when another thread
// replaces the value.
#define QOR_CONTEXT_VALUE(type, setter, getter, member) \
    void ThreadContext::setter(type value)              \
    {                                                   \
        std::lock_guard lock(m_mutex);                  \
        member = std::move(value);                      \
    }                                                   \
    type ThreadContext::getter() const                  \
    {                                                   \
        std::lock_guard lock(m_mutex);                  \
        return member;                                  \
    }

QOR_CONTEXT_VALUE(RefCntPtr<ProcessContext>, SetProcessContext, GetProcessContext, m_process)
QOR_CONTEXT_VALUE(RefCntPtr<SessionContext>, SetSessionContext, GetSessionContext, m_session)
QOR_CONTEXT_VALUE(std::shared_ptr<void>, SetUserData, GetUserData, m_userData)

#undef QOR_CONTEXT_VALUE

void ThreadContext::SetActivityId(const TUUID& id)
{
    std::lock_guard lock(m_mutex);
    m_activity = id;
}

TUUID ThreadContext::GetActivityId() const
{
    std::lock_guard lock(m_mutex);
    return m_activity;
}

void ThreadContext::ClearCaches()
{
    std::lock_guard lock(m_mutex);
    // Only the user data is dropped here; process, session and activity id stay.
    m_userData.reset();
}
