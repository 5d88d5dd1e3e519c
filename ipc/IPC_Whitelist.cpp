#include "IPC_Whitelist.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace asio = boost::asio;

class IPC_Whitelist::IPC_Whitelist_Impl
{
public:
    using Range = std::pair<asio::ip::address, asio::ip::address>;

    explicit IPC_Whitelist_Impl(const std::string& list) : m_ranges(ParseWhitelist(list)) {}
    virtual ~IPC_Whitelist_Impl() = default;

    static std::vector<Range> ParseWhitelist(const std::string& list);
    static Range ParseRange(const std::string& item);
    static asio::ip::address ParseAddr(const std::string& text);
    static uint32_t ParseScopeId(const std::string& scope);
    static std::vector<std::string> Split(char separator, const std::string& text);

    bool IsWhitelisted(const std::string& address) const { return IsWhitelisted(ParseAddr(address)); }
    bool IsWhitelisted(const asio::ip::address& address) const;

private:
    std::vector<Range> m_ranges;
};

// Keeps empty pieces: "a," gives "a" and "", and an empty text gives one empty piece. The result
// therefore has at least one element, which is why the callers may read parts[0] unchecked.
std::vector<std::string> IPC_Whitelist::IPC_Whitelist_Impl::Split(char separator, const std::string& text)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;)
    {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

std::vector<IPC_Whitelist::IPC_Whitelist_Impl::Range> IPC_Whitelist::IPC_Whitelist_Impl::ParseWhitelist(
    const std::string& list)
{
    std::vector<Range> ranges;
    // Empty items are skipped, so a trailing or doubled comma does no harm. An empty list gives no
    // ranges, and then no address is whitelisted.
    for (const std::string& item : Split(',', list))
        if (!item.empty())
            ranges.push_back(ParseRange(item));
    return ranges;
}

IPC_Whitelist::IPC_Whitelist_Impl::Range IPC_Whitelist::IPC_Whitelist_Impl::ParseRange(const std::string& item)
{
    const std::vector<std::string> parts = Split('-', item);
    if (parts.size() == 1)
    {
        const asio::ip::address address = ParseAddr(parts[0]);
        return {address, address};
    }
    if (parts.size() == 2)
        return {ParseAddr(parts[0]), ParseAddr(parts[1])};
    throw std::invalid_argument("whitelist: malformed ip range, should be '<addr>' or '<from_addr>-<to_addr>'");
}

asio::ip::address IPC_Whitelist::IPC_Whitelist_Impl::ParseAddr(const std::string& text)
{
    static const std::string mappedPrefix = "::ffff:";
    // Strips the mapped prefix so that a mapped address is compared as IPv4; left as IPv6 it would
    // sort after the IPv4 ranges and miss them.
    std::string rest = text.compare(0, mappedPrefix.size(), mappedPrefix) == 0 ? text.substr(mappedPrefix.size()) : text;

    const std::vector<std::string> parts = Split('%', rest);
    const std::string scope = parts.size() == 2 ? parts[1] : std::string();

    boost::system::error_code ec;
    // The error_code overload keeps Boost's own exception out, so a bad address leaves here as
    // std::invalid_argument.
    asio::ip::address address = asio::ip::make_address(parts[0], ec);
    if (ec)
    {
        std::string message = "whitelist: could not parse " + text;
        if (text.find(':') != std::string::npos)
            message += ". Does your Operating System support IPv6?";
        throw std::invalid_argument(message);
    }
    if (address.is_v6())
    {
        asio::ip::address_v6 v6 = address.to_v6();
        if (!scope.empty())
            v6.scope_id(ParseScopeId(scope));
        if (v6.is_unspecified())
            throw std::invalid_argument("whitelist: undefined ip address");
        address = v6;
    }
    return address;
}

// A scope id is a 32-bit number. A scope beyond it, or a negative one (which std::stoul would wrap
// into some other id), is a malformed address like any other: std::invalid_argument, which the
// callers handle, not a range error that escapes them.
uint32_t IPC_Whitelist::IPC_Whitelist_Impl::ParseScopeId(const std::string& scope)
{
    unsigned long id = 0;
    try
    {
        // Text that does not start with a number makes stoul throw std::invalid_argument, which
        // passes through as it is.
        id = std::stoul(scope, nullptr, 10);
    }
    catch (const std::out_of_range&)
    {
        id = std::numeric_limits<unsigned long>::max();
    }
    // The search for '-' is needed besides the range check: with a 64-bit unsigned long,
    // "-18446744073709551615" wraps to 1 and would pass as a valid id.
    if (id > std::numeric_limits<uint32_t>::max() || scope.find('-') != std::string::npos)
        throw std::invalid_argument("whitelist: scope id out of range: " + scope);
    return static_cast<uint32_t>(id);
}

bool IPC_Whitelist::IPC_Whitelist_Impl::IsWhitelisted(const asio::ip::address& address) const
{
    // The address order puts every IPv4 address before every IPv6 one; IPv6 compares bytes, then scope.
    for (const Range& range : m_ranges)
        if (!(address < range.first) && !(range.second < address))
            return true;
    return false;
}

IPC_Whitelist::IPC_Whitelist(const std::string& list) : m_impl(std::make_unique<IPC_Whitelist_Impl>(list)) {}

// Defined here because unique_ptr needs the complete IPC_Whitelist_Impl to delete it, and the
// header only declares that class.
IPC_Whitelist::~IPC_Whitelist() = default;

bool IPC_Whitelist::IsWhitelisted(const std::string& address) const
{
    return m_impl->IsWhitelisted(address);
}
