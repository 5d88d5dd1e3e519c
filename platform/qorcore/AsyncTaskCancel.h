#pragma once
// The process-wide cancellation manager: one cancel event that long work polls.
// A thread may install an event of its own for a while (Cancel::CancelEventSetter);
// Cancel::Get then gives that event on that thread, so that work started there, such
// as a background task, is cancelled together with it and not with the process.

#include "qorsys/RefCount.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace AsyncTask {

class CancelEvent : public RefCntObject {
public:
    using Subscription = std::uint64_t;

    // Signals the event and runs every subscribed callback on the calling thread.
    void Signal();
    void Reset() { m_signaled.store(false); }
    bool IsSignaled() const { return m_signaled.load(); }

    // Runs `callback` when the event is signalled (at once when it already is). A
    // callback must be quick and must not subscribe or unsubscribe.
    Subscription Subscribe(std::function<void()> callback);
    // Removes a callback. Once this returns, the callback is not running and will not
    // run again, so what it touches may be destroyed.
    void Unsubscribe(Subscription subscription);

private:
    std::atomic<bool> m_signaled{false};
    // Held while callbacks run, so that Unsubscribe waits for a running callback.
    std::recursive_mutex m_callbackMutex;
    std::map<Subscription, std::function<void()>> m_callbacks;
    Subscription m_next = 1;
};

class Cancel {
public:
    // Installs a new, unsignalled cancel event as the process's.
    static void Create();
    // Installs `event` (null: none).
    static void Set(RefCntPtr<CancelEvent> event);
    // The calling thread's installed event when it has one; the process's otherwise.
    static RefCntPtr<CancelEvent> Get();
    // Whether the event that Get gives exists and is signalled.
    static bool IsCancelled();

    // Installs an event for the calling thread for its lifetime; the thread's previous
    // one comes back afterwards.
    class CancelEventSetter {
    public:
        explicit CancelEventSetter(RefCntPtr<CancelEvent> event);
        ~CancelEventSetter();
        CancelEventSetter(const CancelEventSetter&) = delete;
        CancelEventSetter& operator=(const CancelEventSetter&) = delete;

    private:
        RefCntPtr<CancelEvent> m_previous;
    };
};

} // namespace AsyncTask

// The platform's name for a cancel event that work is handed.
using TCancelEvent = AsyncTask::CancelEvent;
