#pragma once
// Observers of what a session does (the commands it sends to data sources).

#include "qorsys/TString.h"

#include <mutex>
#include <vector>

class ISessionObserver {
public:
    virtual ~ISessionObserver() = default;
    virtual void OnCommand(const TString& command) = 0;
};

// The observers of one session. Observers are not owned; each is held once.
class SessionObservable {
public:
    // Adds `observer` unless it is already held.
    void AddObserver(ISessionObserver* observer);
    void RemoveObserver(ISessionObserver* observer);
    std::vector<ISessionObserver*> GetObservers() const;
    // Tells every observer of `command`, in the order they were added.
    void NotifyCommand(const TString& command) const;

private:
    mutable std::mutex m_mutex;
    std::vector<ISessionObserver*> m_observers;
};
