#include "IPC_Whitelist.h"

#include <gtest/gtest.h>

namespace
{
struct Membership
{
    const char* list;
    const char* address;
    bool held;
};

TEST(IPC_Whitelist, HoldsExactlyTheAddressesOfItsRanges)
{
    const Membership cases[] = {
        {"10.0.0.5-10.0.0.9", "10.0.0.7", true},
        {"10.0.0.5-10.0.0.9", "::ffff:10.0.0.7", true},
        {"10.0.0.5-10.0.0.9", "10.0.0.5", true},
        {"10.0.0.5-10.0.0.9", "10.0.0.9", true},
        {"10.0.0.5-10.0.0.9", "10.0.0.4", false},
        {"10.0.0.5-10.0.0.9", "10.0.0.10", false},
        {"10.0.0.1,,10.0.0.2", "10.0.0.2", true},
        {"10.0.0.1,,10.0.0.2", "10.0.0.3", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"0.0.0.0", "0.0.0.0", true},
        // A range from IPv4 to IPv6 spans the rest of IPv4 and the start of IPv6.
        {"10.0.0.0-::5", "255.255.255.255", true},
        {"10.0.0.0-::5", "::4", true},
        {"10.0.0.0-::5", "::6", false},
        {"10.0.0.0-::5", "9.255.255.255", false},
        // A reversed range holds nothing.
        {"10.0.0.9-10.0.0.5", "10.0.0.7", false},
        // Scopes are part of an IPv6 address.
        {"fe80::1%4", "fe80::1%4", true},
        {"fe80::1%4", "fe80::1", false},
        {"fe80::1%4294967295", "fe80::1%4294967295", true},
        {"", "127.0.0.1", false},
    };
    for (const Membership& c : cases)
    {
        SCOPED_TRACE(std::string(c.list) + " ? " + c.address);
        EXPECT_EQ(IPC_Whitelist(c.list).IsWhitelisted(c.address), c.held);
    }
}

TEST(IPC_Whitelist, RefusesMalformedLists)
{
    struct BadCase
    {
        const char* list;
        const char* message;
    };
    const BadCase cases[] = {
        {"1.2.3.4-5.6.7.8-9.9.9.9", "whitelist: malformed ip range, should be '<addr>' or '<from_addr>-<to_addr>'"},
        {"10.0.0.1, 10.0.0.2", "whitelist: could not parse  10.0.0.2"},
        {"my-host", "whitelist: could not parse my"},
        {"fe80::zz", "whitelist: could not parse fe80::zz. Does your Operating System support IPv6?"},
        {"::", "whitelist: undefined ip address"},
        {"10.0.0.1-", "whitelist: could not parse "},
        // A scope id holds 32 bits; a larger one is malformed, not a range error.
        {"::1%4294967296", "whitelist: scope id out of range: 4294967296"},
        {"::1%99999999999999999999999", "whitelist: scope id out of range: 99999999999999999999999"},
    };
    for (const BadCase& c : cases)
    {
        SCOPED_TRACE(c.list);
        try
        {
            IPC_Whitelist whitelist(c.list);
            ADD_FAILURE() << "accepted";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A scope that is not a number fails with the standard conversion error.
    EXPECT_THROW(IPC_Whitelist("fe80::1%eth0"), std::invalid_argument);
}

TEST(IPC_Whitelist, RefusesPeerTextsThatAreNotAddresses)
{
    IPC_Whitelist whitelist("127.0.0.1");
    EXPECT_THROW(whitelist.IsWhitelisted("localhost"), std::invalid_argument);
    EXPECT_THROW(whitelist.IsWhitelisted("::"), std::invalid_argument);
    // A negative scope would wrap into some other 32-bit id.
    EXPECT_THROW(whitelist.IsWhitelisted("fe80::1%-18446744073709551615"), std::invalid_argument);
    EXPECT_THROW(whitelist.IsWhitelisted("fe80::1%4294967296"), std::invalid_argument);
}
} // namespace
