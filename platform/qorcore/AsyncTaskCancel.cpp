/*
 * Keeps one process-wide cancel event under a mutex and an optional per-thread event that takes
 * precedence over it. Cancel::Get returns a counted reference, so an event stays alive for its
 * holder after being replaced. Within an event, one lock orders signalling against adding and
 * removing callbacks.
 */
#include "qorcore/AsyncTaskCancel.h"

#include <mutex>

namespace AsyncTask {

namespace {
std::mutex g_mutex;
RefCntPtr<CancelEvent>& Current()
{
    static RefCntPtr<CancelEvent> event;
    return event;
}
thread_local RefCntPtr<CancelEvent> t_threadEvent;
} // namespace

void CancelEvent::Signal()
{
    std::lock_guard lock(m_callbackMutex);
    // Set before the callbacks run, so a callback that asks IsSignaled sees true.
    m_signaled.store(true);
    for (auto& [id, callback] : m_callbacks)
        callback();
}

CancelEvent::Subscription CancelEvent::Subscribe(std::function<void()> callback)
{
    std::lock_guard lock(m_callbackMutex);
    const Subscription id = m_next++;
    // Signal holds the same lock, so no signal is missed: either the flag is already set here, or
    // Signal later finds the callback in the map.
    if (m_signaled.load())
        callback();
    // Kept even after running at once, so a further Signal runs it again.
    m_callbacks.emplace(id, std::move(callback));
    return id;
}

void CancelEvent::Unsubscribe(Subscription subscription)
{
    std::lock_guard lock(m_callbackMutex);
    m_callbacks.erase(subscription);
}

void Cancel::Create()
{
    Set(makeRefCnt<CancelEvent>());
}

void Cancel::Set(RefCntPtr<CancelEvent> event)
{
    // Declared outside the locked block, so if this was the last reference, the old event is
    // destroyed after g_mutex is released.
    RefCntPtr<CancelEvent> old;
    {
        std::lock_guard lock(g_mutex);
        old = std::exchange(Current(), std::move(event));
    }
}

RefCntPtr<CancelEvent> Cancel::Get()
{
    if (t_threadEvent)
        return t_threadEvent;
    std::lock_guard lock(g_mutex);
    return Current();
}

bool Cancel::IsCancelled()
{
    auto event = Get();
    return event && event->IsSignaled();
}

Cancel::CancelEventSetter::CancelEventSetter(RefCntPtr<CancelEvent> event)
    : m_previous(std::exchange(t_threadEvent, std::move(event)))
{
}

Cancel::CancelEventSetter::~CancelEventSetter()
{
    // Setters nest if they end in reverse order, on the thread that made them.
    t_threadEvent = std::move(m_previous);
}

} // namespace AsyncTask
