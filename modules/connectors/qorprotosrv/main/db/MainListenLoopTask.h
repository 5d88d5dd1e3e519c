#pragma once
// Listen mode: a background task that makes a server for the "-s" descriptor (which
// connects back to that address with the usual handshake), accepts further clients,
// reads one registration from each and serves each on a MainDispatchTask of its own.
//
// Registrants are untrusted: a registration must be whole within 5 s and at most
// 4 KiB, and its callback must be a loopback address or lie in the listen descriptor's
// directory; otherwise the registrant is logged and closed and listening goes on.
// Registrations are read side by side, each against its own deadline, so that one that
// stalls delays no other; at most kMaxPending wait at once, and a new one makes room by
// giving up the oldest. At most `maxClients` clients are served at once; finished ones
// are let go. No one registrant or connection ends listen mode; should it end for a
// failure, the failure is logged and kept (Failure) and the server stops listening.

#include "MainDispatchTask.h"

#include "IPC_BurstLog.h"

#include "qorcore/BackgroundTask.h"
#include "qorsys/Locks.h"
#include "qorsys/TString.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class IPC_Connection;
class IPC_ConnectionDescriptor;
class IPC_Server;

class MainListenLoopTask : public BackgroundTask {
public:
    static constexpr std::size_t kMaxClients = 64;
    static constexpr std::size_t kMaxPending = 64;

    explicit MainListenLoopTask(const TString& listen, std::size_t maxClients = kMaxClients);
    ~MainListenLoopTask() override;

    // Shuts the server down, which ends a wait for the next client, and cancels the
    // task and the clients it serves.
    bool Cancel() override;
    // Why listen mode ended, when it ended for a failure rather than because it was
    // cancelled or its "-s" peer went.
    std::optional<TString> Failure() const;

protected:
    void ExecuteImpl() override;

private:
    struct Pending;

    // Connects back to the "-s" peer and takes registrants until cancelled or the peer goes.
    void Listen();
    // Records and logs why listen mode ended, unless it was cancelled.
    void Failed(const TString& what);
    // Checks one whole registration; schedules its client or logs why it is refused.
    void Register(const TString& callback, const std::string& from);
    // Takes the registrants queued, giving up the oldest pending one when there is no room.
    void AcceptRegistrants(std::vector<Pending>& pending);
    // Reads what each pending registrant has sent; registers those that are whole and lets go of those
    // that are refused or past their deadline.
    void ReadRegistrations(std::vector<Pending>& pending);

    TReadWriteLock m_lock{0};
    TString m_listenText;
    std::shared_ptr<IPC_ConnectionDescriptor> m_listenDescriptor;
    std::unique_ptr<IPC_Server> m_server;
    std::vector<RefCntPtr<MainDispatchTask>> m_tasks;
    std::size_t m_maxClients;
    // Registrants pushed out of the pending set, and registrants that went before their
    // registration was whole: any local process of this user may cause either at will,
    // and a line each would fill the disk, so they are told in runs.
    IPC_BurstLog m_pushedOut{"Listen mode: still giving up registrants to make room for newer ones", ""};
    IPC_BurstLog m_gone{"Listen mode: still losing registrants that go before their registration is whole", ""};
    mutable std::mutex m_failureMutex;
    std::optional<TString> m_failure;
};
