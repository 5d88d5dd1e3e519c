/*
 * Chooses the listening proxy by the descriptor's run-time type and takes only the host or
 * directory from it, so its port or domain name has no effect.
 */
#include "IPC_ServerProxy.h"

#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_SocketConnectionDescriptor.h"
#include "IPC_SocketServerProxy.h"

#include <stdexcept>

std::unique_ptr<IPC_ServerProxy> IPC_ServerProxy::MakeProxy(const std::shared_ptr<IPC_ConnectionDescriptor>& descriptor)
{
    if (auto tcp = std::dynamic_pointer_cast<IPC_SocketConnectionDescriptor>(descriptor))
        return std::make_unique<IPC_SocketServerProxy>(0, tcp->GetHostName());
    if (auto domain = std::dynamic_pointer_cast<IPC_DomainSocketConnectionDescriptor>(descriptor))
        return std::make_unique<IPC_SocketServerProxy>(domain->GetDirectoryName(), "auto");
    // A null descriptor fails both casts and ends here.
    throw std::range_error("Unknown descriptor type");
}
