/*
 * Guards the observer list with one mutex and sends commands to a copy of it.
 */
#include "qorcore/ISessionObserver.h"

#include <algorithm>

void SessionObservable::AddObserver(ISessionObserver* observer)
{
    std::lock_guard lock(m_mutex);
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void SessionObservable::RemoveObserver(ISessionObserver* observer)
{
    std::lock_guard lock(m_mutex);
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

std::vector<ISessionObserver*> SessionObservable::GetObservers() const
{
    std::lock_guard lock(m_mutex);
    return m_observers;
}

void SessionObservable::NotifyCommand(const TString& command) const
{
    // The mutex is free while observers run, so OnCommand may add or remove observers; one removed
    // meanwhile can still be told.
    for (ISessionObserver* observer : GetObservers())
        observer->OnCommand(command);
}
