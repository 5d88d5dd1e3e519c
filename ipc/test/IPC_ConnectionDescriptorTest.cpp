/*
 * Tests how connection texts become TCP or domain-socket descriptors and how those print back.
 * Tables pair an input text with the expected parts, or with the exact error message, and a loop
 * feeds each row to IPC_ConnectionDescriptor::Parse. Further tests cover ports beyond 16 bits and
 * parsing from several threads, which share the scheme registry.
 */
#include "IPC_ConnectionDescriptor.h"
#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_SocketConnectionDescriptor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
// One accepted text with its expected parts; printed is the normal form that str() gives, which
// differs from text where the input was written more loosely.
struct TcpCase
{
    const char* text;
    const char* host;
    uint16_t port;
    const char* printed;
};

TEST(IPC_ConnectionDescriptor, ParsesTcpTexts)
{
    // The port follows the last colon, so "::1:5000" gives host "::1" and port 5000, and printing
    // adds the brackets. Letters after the digits are dropped (5000abc), leading zeros are
    // accepted (065535), and port 0 is the same as "auto". Brackets around a host without colons
    // disappear in print.
    const TcpCase cases[] = {
        {"qor.tcp://:auto", "", 0, "qor.tcp://:auto"},
        {"qor.tcp://localhost:5000", "localhost", 5000, "qor.tcp://localhost:5000"},
        {"qor.tcp://[::1]:5000", "::1", 5000, "qor.tcp://[::1]:5000"},
        {"qor.tcp://::1:5000", "::1", 5000, "qor.tcp://[::1]:5000"},
        {"qor.tcp://localhost:5000abc", "localhost", 5000, "qor.tcp://localhost:5000"},
        {"qor.tcp://127.0.0.1:065535", "127.0.0.1", 65535, "qor.tcp://127.0.0.1:65535"},
        {"qor.tcp://host:0", "host", 0, "qor.tcp://host:auto"},
        {"qor.tcp://[localhost]:5000", "localhost", 5000, "qor.tcp://localhost:5000"},
        {"qor.tcp://[]:auto", "", 0, "qor.tcp://:auto"},
    };
    for (const TcpCase& c : cases)
    {
        // Adds the input text to a failure message, since the rows share the same checks.
        SCOPED_TRACE(c.text);
        auto descriptor = IPC_ConnectionDescriptor::Parse(c.text);
        ASSERT_TRUE(descriptor->isTCP());
        EXPECT_FALSE(descriptor->isDomain());
        EXPECT_FALSE(descriptor->isNamedPipe());
        auto tcp = std::dynamic_pointer_cast<IPC_SocketConnectionDescriptor>(descriptor);
        // Stops the test on a failed cast, because the lines below dereference the pointer.
        ASSERT_TRUE(tcp);
        EXPECT_EQ(tcp->GetHostName(), c.host);
        EXPECT_EQ(tcp->GetPort(), c.port);
        EXPECT_EQ(tcp->str(), c.printed);
        // The printed text parses back to the same value.
        auto again = std::dynamic_pointer_cast<IPC_SocketConnectionDescriptor>(IPC_ConnectionDescriptor::Parse(tcp->str()));
        EXPECT_EQ(again->GetHostName(), c.host);
        EXPECT_EQ(again->GetPort(), c.port);
    }
}

TEST(IPC_ConnectionDescriptor, ParsesDomainTexts)
{
    struct DomainCase
    {
        const char* text;
        const char* directory;
        const char* name;
        const char* file;
    };
    // The first "/domain/" separates directory from name, so "/a/domain/b/domain/c" gives "/a" and
    // "b/domain/c". The socket file is the directory, a slash and the name, with the separator
    // left out; an empty directory places it at the root.
    const DomainCase cases[] = {
        {"qor.domain:///tmp/q/domain/cb", "/tmp/q", "cb", "/tmp/q/cb"},
        {"qor.domain:///a/domain/b/domain/c", "/a", "b/domain/c", "/a/b/domain/c"},
        {"qor.domain:///domain/x", "", "x", "/x"},
    };
    for (const DomainCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        auto descriptor = IPC_ConnectionDescriptor::Parse(c.text);
        ASSERT_TRUE(descriptor->isDomain());
        EXPECT_FALSE(descriptor->isTCP());
        auto domain = std::dynamic_pointer_cast<IPC_DomainSocketConnectionDescriptor>(descriptor);
        ASSERT_TRUE(domain);
        EXPECT_EQ(domain->GetDirectoryName(), c.directory);
        EXPECT_EQ(domain->GetDomainName(), c.name);
        EXPECT_EQ(domain->GetFullName(), c.file);
        EXPECT_EQ(domain->str(), c.text);
    }
}

TEST(IPC_ConnectionDescriptor, RefusesMalformedTexts)
{
    struct BadCase
    {
        const char* text;
        const char* message;
    };
    // Scheme and "auto" are case-sensitive. A missing colon before the port is an error of form,
    // while a colon with nothing after it is reported as an empty port.
    const BadCase invalid[] = {
        {"qor.tcp//localhost:5000", "Connection string must be of form scheme://rest"},
        {"", "Connection string must be of form scheme://rest"},
        {"QOR.TCP://localhost:5000", "Unknown connection string scheme"},
        {"qor.pipe://auto", "Unknown connection string scheme"},
        {"://x", "Unknown connection string scheme"},
        {"qor.tcp://localhost", "Socket connection must be of form qor.tcp://[host]:port"},
        {"qor.tcp://localhost:", "Port must be non-empty"},
        {"qor.tcp://localhost:Auto", "Port must be numeric or \"auto\""},
        {"qor.tcp://localhost:-1", "Port must be numeric or \"auto\""},
        // Brackets other than one pair around the whole host: no host to cut out of them that
        // would print and parse back to itself.
        {"qor.tcp://hos[t:auto", "Socket connection must be of form qor.tcp://[host]:port"},
        {"qor.tcp://e[::80", "Socket connection must be of form qor.tcp://[host]:port"},
        {"qor.tcp://[::1:80", "Socket connection must be of form qor.tcp://[host]:port"},
        {"qor.tcp://::1]:80", "Socket connection must be of form qor.tcp://[host]:port"},
        {"qor.tcp://[a[b]:80", "Socket connection must be of form qor.tcp://[host]:port"},
        {"qor.tcp://x[::1]:80", "Socket connection must be of form qor.tcp://[host]:port"},
        {"qor.domain://domain/x", "Socket connection must be of form qor.domain://<host>/domain/<domainName>"},
        {"qor.domain:///tmp/domain/", "Local Domain must be non-empty"},
    };
    for (const BadCase& c : invalid)
    {
        SCOPED_TRACE(c.text);
        try
        {
            IPC_ConnectionDescriptor::Parse(c.text);
            // Reached when Parse returns normally. An exception of another type is not caught here
            // and fails the test as well.
            ADD_FAILURE() << "parsed";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(IPC_ConnectionDescriptor, RefusesPortsAbove65535InsteadOfWrapping)
{
    // In 16 bits 65536 would wrap to 0 and 70000 to 4464, both plausible ports; the last value
    // does not fit in 32 bits either. The error is std::out_of_range, which a handler for
    // std::invalid_argument does not catch.
    for (const char* text : {"qor.tcp://localhost:65536", "qor.tcp://localhost:70000", "qor.tcp://localhost:99999999999"})
    {
        SCOPED_TRACE(text);
        EXPECT_THROW(IPC_ConnectionDescriptor::Parse(text), std::out_of_range);
    }
}

TEST(IPC_ConnectionDescriptor, RegistryHoldsBothSchemesAndParsesFromManyThreads)
{
    std::vector<std::thread> threads;
    // Sized before the threads use it and with one element per thread, so the counts need no lock.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&ok, i] {
            // Each thread parses ports 1000 to 1199. Failures are counted here and checked after
            // the join.
            for (int j = 0; j < 200; ++j)
                ok[i] += IPC_ConnectionDescriptor::Parse("qor.tcp://[::1]:" + std::to_string(1000 + j))->isTCP() ? 1 : 0;
        });
    for (auto& thread : threads)
        thread.join();
    for (int count : ok)
        EXPECT_EQ(count, 200);
    const auto& registry = IPC_ConnectionDescriptor::GetRegistry();
    // Together with the two counts below, this shows that no other scheme is registered.
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry.count("qor.tcp"), 1u);
    EXPECT_EQ(registry.count("qor.domain"), 1u);
}
} // namespace
