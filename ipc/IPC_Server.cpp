/*
 * Turns a listen descriptor into a socket server by testing its run-time type, TCP first, then
 * Unix-domain. An optional callback must cast to the same type, and its address is unpacked into
 * plain values for the server's constructor. No state is kept between calls.
 */
#include "IPC_Server.h"

#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_SocketConnectionDescriptor.h"
#include "IPC_SocketServer.h"

#include <stdexcept>

std::unique_ptr<IPC_Server> IPC_Server::MakeServer(const std::shared_ptr<IPC_ConnectionDescriptor>& listen,
                                                   bool allowNonLoopback, bool ipv4Fallback,
                                                   const std::shared_ptr<IPC_ConnectionDescriptor>& callback,
                                                   const std::shared_ptr<IPC_Whitelist>& whitelist,
                                                   const IPC_ServerOptions& options)
{
    if (auto tcp = std::dynamic_pointer_cast<IPC_SocketConnectionDescriptor>(listen))
    {
        // Without a callback, the empty host and port 0 are passed on as they are.
        std::string callbackHost;
        uint16_t callbackPort = 0;
        if (callback)
        {
            auto tcpCallback = std::dynamic_pointer_cast<IPC_SocketConnectionDescriptor>(callback);
            // The callback is not null here, so a failed cast means another type; throwing now
            // leaves no server half made.
            if (!tcpCallback)
                throw std::range_error("Unknown connection type");
            callbackHost = tcpCallback->GetHostName();
            callbackPort = tcpCallback->GetPort();
        }
        // Overrides the caller's choice: false becomes true for an empty host, while "localhost"
        // keeps false.
        if (tcp->GetHostName().empty())
            ipv4Fallback = true;
        return std::make_unique<IPC_SocketServer>(tcp->GetHostName(), tcp->GetPort(), allowNonLoopback, ipv4Fallback,
                                                  callbackHost, callbackPort, whitelist, options);
    }
    if (auto domain = std::dynamic_pointer_cast<IPC_DomainSocketConnectionDescriptor>(listen))
    {
        std::string callbackName;
        std::string callbackDirectory;
        if (callback)
        {
            auto domainCallback = std::dynamic_pointer_cast<IPC_DomainSocketConnectionDescriptor>(callback);
            if (!domainCallback)
                throw std::range_error("Unknown connection type");
            callbackName = domainCallback->GetDomainName();
            callbackDirectory = domainCallback->GetDirectoryName();
        }
        // Name goes before directory; both are strings, so the compiler would not notice a swap.
        return std::make_unique<IPC_SocketServer>(domain->GetDomainName(), domain->GetDirectoryName(), callbackName,
                                                  callbackDirectory, options);
    }
    // A null listen also ends here, as both casts give null.
    throw std::range_error("Unknown connection type");
}
