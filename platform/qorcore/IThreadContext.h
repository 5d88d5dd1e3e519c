#pragma once
// The per-thread context that work in the platform runs against: it carries the
// process context, the session context, an activity id and per-thread data. A
// thread's context lives in a thread-local slot that owns one reference to it.

#include "qorcore/ProcessContext.h"
#include "qorcore/SessionContext.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/RefCount.h"

#include <memory>

class IThreadContext : public RefCntObject {
public:
    ~IThreadContext() override = default;

    virtual void SetProcessContext(RefCntPtr<ProcessContext> context) = 0;
    virtual void SetSessionContext(RefCntPtr<SessionContext> context) = 0;
    // The activity that the thread's log events name (null: none).
    virtual void SetActivityId(const TUUID& id) = 0;
    // Data that the thread's current work keeps with its context (empty: none).
    virtual void SetUserData(std::shared_ptr<void> data) = 0;
    // Drops what the context caches for the thread's work.
    virtual void ClearCaches() = 0;

    virtual RefCntPtr<ProcessContext> GetProcessContext() const = 0;
    virtual RefCntPtr<SessionContext> GetSessionContext() const = 0;
    virtual TUUID GetActivityId() const = 0;
    virtual std::shared_ptr<void> GetUserData() const = 0;

    // Installs `context` as the calling thread's context; returns the previous one
    // (null when there was none).
    static RefCntPtr<IThreadContext> Set(RefCntPtr<IThreadContext> context);
    // The calling thread's context; null when it has none.
    static RefCntPtr<IThreadContext> Get();
    // The calling thread's context; throws the logic exception "p" when it has none.
    static IThreadContext& Current()
    {
        IThreadContext* p = Get().get(); // the slot keeps its reference
        if (!p)
            ThrowLogicException("modules/platform/qorcore/public/core/IThreadContext", 47, TString(u"p"));
        return *p;
    }
    // Takes the calling thread's context apart and releases it (normally destroying
    // it); throws the logic exception "p" when the thread has no context.
    static void CleanupThread();
};

// The thread-local slot of the current thread context: a plain pointer that owns
// one reference.
class QorvaneTls {
public:
    static IThreadContext* GetThreadContext();
    static void SetThreadContext(IThreadContext* context);
};

namespace TLog {
// The activity text of the calling thread's context for log events: its activity id
// while the local feature flag "LogActivityContext" is on; empty otherwise.
TString CreateActivityInfoFromContext();
} // namespace TLog
