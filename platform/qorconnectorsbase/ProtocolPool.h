#pragma once
// The session's pool of open database protocols.

#include "qorcore/IProtocolPool.h"

#include <atomic>

class ProtocolPool : public IProtocolPool {
public:
    // A new pool keeping at most `maxProtocols` open protocols, each closed after
    // `idleSeconds` unused (0: kept until shutdown).
    static RefCntPtr<IProtocolPool> MakeNew(int maxProtocols, int idleSeconds);
    // The pool of the calling thread's session; null when the session has none.
    // Throws the thread-context logic exception without a thread context.
    static RefCntPtr<IProtocolPool> Get();

    ProtocolPool(int maxProtocols, int idleSeconds);
    ~ProtocolPool() override;

    void Shutdown() override;
    bool IsShutdown() const override { return m_shutdown; }
    int GetMaxProtocols() const { return m_maxProtocols; }
    int GetIdleSeconds() const { return m_idleSeconds; }

private:
    int m_maxProtocols;
    int m_idleSeconds;
    std::atomic<bool> m_shutdown{false};
};
