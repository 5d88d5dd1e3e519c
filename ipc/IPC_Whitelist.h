#pragma once

#include <memory>
#include <string>

// An allow-list of IP addresses and ranges: items separated by ",", each an address or "first-last".
// Immutable after construction; IsWhitelisted may be called from several threads at once.
class IPC_Whitelist
{
public:
    class IPC_Whitelist_Impl;

    // Throws std::invalid_argument for a malformed list.
    explicit IPC_Whitelist(const std::string& list);
    virtual ~IPC_Whitelist();

    // Whether some range holds the address (IPv4, IPv6 with an optional "%scope", or "::ffff:" + IPv4).
    // Throws std::invalid_argument when the text is not an address.
    bool IsWhitelisted(const std::string& address) const;

private:
    std::unique_ptr<IPC_Whitelist_Impl> m_impl;
};
