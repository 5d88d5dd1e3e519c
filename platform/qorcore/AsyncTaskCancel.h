#pragma once
// The process-wide cancellation manager: one cancel event that long work polls.

#include "qorsys/RefCount.h"

#include <atomic>

namespace AsyncTask {

class CancelEvent : public RefCntObject {
public:
    void Signal() { m_signaled.store(true); }
    void Reset() { m_signaled.store(false); }
    bool IsSignaled() const { return m_signaled.load(); }

private:
    std::atomic<bool> m_signaled{false};
};

class Cancel {
public:
    // Installs a new, unsignalled cancel event as the process's.
    static void Create();
    // Installs `event` (null: none).
    static void Set(RefCntPtr<CancelEvent> event);
    static RefCntPtr<CancelEvent> Get();
    // Whether the process's cancel event exists and is signalled.
    static bool IsCancelled();
};

} // namespace AsyncTask
