#pragma once
// Listen mode: a background task that makes a server for the "-s" descriptor (which
// connects back to that address with the usual handshake), accepts further clients,
// reads one registration from each and serves each on a MainDispatchTask of its own.
//
// Registrants are untrusted: a registration must be whole within 5 s and at most
// 4 KiB, and its callback must be a loopback address or lie in the listen descriptor's
// directory; otherwise the registrant is logged and closed and listening goes on. At
// most `maxClients` clients are served at once; finished ones are let go.

#include "MainDispatchTask.h"

#include "qorcore/BackgroundTask.h"
#include "qorsys/Locks.h"
#include "qorsys/TString.h"

#include <cstddef>
#include <memory>
#include <vector>

class IPC_Connection;
class IPC_ConnectionDescriptor;
class IPC_Server;

class MainListenLoopTask : public BackgroundTask {
public:
    static constexpr std::size_t kMaxClients = 64;

    explicit MainListenLoopTask(const TString& listen, std::size_t maxClients = kMaxClients);
    ~MainListenLoopTask() override;

    // Shuts the server down, which ends a wait for the next client, and cancels the
    // task and the clients it serves.
    bool Cancel() override;

protected:
    void ExecuteImpl() override;

private:
    // Reads and checks one registrant; schedules its client or logs why it is refused.
    void Register(IPC_Connection& connection);

    TReadWriteLock m_lock{0};
    TString m_listenText;
    std::shared_ptr<IPC_ConnectionDescriptor> m_listenDescriptor;
    std::unique_ptr<IPC_Server> m_server;
    std::vector<RefCntPtr<MainDispatchTask>> m_tasks;
    std::size_t m_maxClients;
};
