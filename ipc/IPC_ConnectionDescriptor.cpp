/*
 * Turns descriptor text into an object by looking up the part before "://" in a table of parse
 * functions and handing the rest to the one found. Supporting another scheme takes an entry in
 * that table.
 */
#include "IPC_ConnectionDescriptor.h"

#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_SocketConnectionDescriptor.h"

#include <mutex>
#include <stdexcept>

// Constructed when the program loads, so that the first Parse from any thread finds it.
static std::recursive_mutex g_connectionRegistryLock;

const IPC_ConnectionDescriptor::Registry& IPC_ConnectionDescriptor::GetRegistry()
{
    std::lock_guard<std::recursive_mutex> lock(g_connectionRegistryLock);
    static Registry sRegistry;
    // The emptiness test makes the filling happen once; later calls change nothing, so a reference
    // handed out earlier can be searched after the lock is released.
    if (sRegistry.empty())
    {
        sRegistry[IPC_SocketConnectionDescriptor::sScheme] = &IPC_SocketConnectionDescriptor::Parse;
        sRegistry[IPC_DomainSocketConnectionDescriptor::sScheme] = &IPC_DomainSocketConnectionDescriptor::Parse;
    }
    return sRegistry;
}

std::shared_ptr<IPC_ConnectionDescriptor> IPC_ConnectionDescriptor::Parse(const std::string& text)
{
    const Registry& registry = GetRegistry();
    const auto separator = text.find("://");
    if (separator == std::string::npos)
        throw std::invalid_argument("Connection string must be of form scheme://rest");

    const std::string scheme = text.substr(0, separator);
    const std::string rest = text.substr(separator + 3);
    const auto entry = registry.find(scheme);
    if (entry == registry.end())
        throw std::invalid_argument("Unknown connection string scheme");
    return entry->second(scheme, rest);
}
