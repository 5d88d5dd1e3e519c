/*
 * Holds the process, session, activity id and user data of a context, with one mutex taken in each
 * setter and getter because a counted context can be reached from several threads. Getters return
 * copies, so no caller works on a member outside the lock.
 */
#pragma once
// The platform's thread context.

#include "qorcore/IThreadContext.h"

#include <mutex>

class ThreadContext : public IThreadContext {
public:
    ThreadContext();
    ~ThreadContext() override;

    void SetProcessContext(RefCntPtr<ProcessContext> context) override;
    void SetSessionContext(RefCntPtr<SessionContext> context) override;
    void SetActivityId(const TUUID& id) override;
    void SetUserData(std::shared_ptr<void> data) override;
    void ClearCaches() override;

    RefCntPtr<ProcessContext> GetProcessContext() const override;
    RefCntPtr<SessionContext> GetSessionContext() const override;
    TUUID GetActivityId() const override;
    std::shared_ptr<void> GetUserData() const override;

private:
    mutable std::mutex m_mutex;
    RefCntPtr<ProcessContext> m_process;
    RefCntPtr<SessionContext> m_session;
    TUUID m_activity;
    std::shared_ptr<void> m_userData;
};
