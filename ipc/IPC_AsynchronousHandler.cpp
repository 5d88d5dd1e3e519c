/*
 * Lets a thread sleep until one of several sockets calls back. A handler registers itself with its
 * sockets, and Notify or NotifyClosed sets a flag under the mutex and wakes the waiter.
 * WaitForActivity builds on this: it checks the sockets, waits through a temporary handler, then
 * checks again until there is activity, a close or the deadline.
 */
#include "IPC_SocketImpl.h"

#include <boost/chrono.hpp>

#include <algorithm>
#include <chrono>

IPC_AsynchronousHandler::~IPC_AsynchronousHandler()
{
    // The sockets were given this handler's address, so it is withdrawn before the members go.
    ShutDown();
}

void IPC_AsynchronousHandler::StartNotifications()
{
    for (const auto& socket : m_sockets)
        socket->StartIncomingDataNotification(this);
}

void IPC_AsynchronousHandler::ShutDown()
{
    for (const auto& socket : m_sockets)
        socket->StopIncomingDataNotification(this);
}

void IPC_AsynchronousHandler::WaitForNotification(int milliseconds)
{
    IPC_Lock lock(m_mutex);
    // Both flags stay set, so a notification that comes before the wait begins is not lost.
    const auto woken = [this] { return m_notified || m_closed; };
    if (milliseconds <= 0)
    {
        m_condition.wait(lock, woken);
        return;
    }
    // A steady deadline: a change of the wall clock neither shortens nor stretches the wait.
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(milliseconds);
    m_condition.wait_until(lock, deadline, woken);
}

void IPC_AsynchronousHandler::Notify()
{
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_notified = true;
    }
    m_condition.notify_all();
}

void IPC_AsynchronousHandler::NotifyClosed()
{
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_condition.notify_all();
}

bool IPC_AsynchronousHandler::WasClosed()
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_closed;
}

bool IPC_AsynchronousHandler::WaitForActivity(const Sockets& sockets, int32_t milliseconds)
{
    const auto anyActive = [&sockets] {
        return std::any_of(sockets.begin(), sockets.end(), [](const auto& socket) { return socket->HasActivity(); });
    };
    if (anyActive())
        return true;
    // A negative time only polls, while zero waits without limit.
    if (milliseconds < 0)
        return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;)
    {
        int wait = 0;
        if (milliseconds > 0)
        {
            // Rounded up: 0.4 ms left becomes 1, as a 0 would make WaitForNotification wait
            // without limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            wait = static_cast<int>(left.count());
        }
        IPC_AsynchronousHandler handler(sockets);
        handler.StartNotifications();
        handler.WaitForNotification(wait);
        handler.ShutDown();
        if (anyActive())
            return true;
        // Asked after the activity check, so activity wins over a close.
        if (handler.WasClosed())
            return false;
        // Woken without activity: a readiness that was used up before anyone looked. Wait on.
    }
}
