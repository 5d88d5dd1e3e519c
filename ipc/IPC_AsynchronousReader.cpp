/*
 * Keeps at most one readiness wait pending on a stream, on behalf of the socket that owns it. Arm
 * starts the wait under a ticket, and its completion hands that ticket to the owner, which can
 * redeem it through Completed.
 */
#include "IPC_SocketImpl.h"

namespace
{
template <typename Stream>
void StartWait(IPC_PendingOperation& slot, Stream& stream, const IPC_AsynchronousReader::Owner& owner)
{
    if (slot.IsPending())
        return; // one pending wait serves every waiter; one per wait would pile up until data arrives
    const IPC_PendingOperation::Ticket ticket = slot.Start();
    // The error is ignored, so a wait that failed or was cancelled also reports its ticket,
    // provided the owner still exists.
    stream.async_wait(Stream::wait_read, [owner, ticket](const boost::system::error_code&) {
        if (auto impl = owner.lock())
            impl->ReadinessCompleted(ticket);
    });
}
} // namespace

void IPC_AsynchronousReader::Arm(const IPC_Lock&, IPC_Network::TcpSocket& stream, const Owner& owner)
{
    StartWait(m_wait, stream, owner);
}

void IPC_AsynchronousReader::Arm(const IPC_Lock&, IPC_Network::DomainSocket& stream, const Owner& owner)
{
    StartWait(m_wait, stream, owner);
}

bool IPC_AsynchronousReader::IsPending(const IPC_Lock&) const
{
    return m_wait.IsPending();
}

bool IPC_AsynchronousReader::Completed(const IPC_Lock&, IPC_PendingOperation::Ticket ticket)
{
    return m_wait.Redeem(ticket);
}

void IPC_AsynchronousReader::Forget(const IPC_Lock&)
{
    m_wait.Forget();
}
