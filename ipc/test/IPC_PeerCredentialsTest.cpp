#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_PeerCredentials.h"
#include "IPC_Socket.h"
#include "RawSocket.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using boost::asio::ip::make_address;

// Lines in the layout of /proc/net/tcp and /proc/net/tcp6: a listener, both ends of one connection, and the
// end of a connection that its process has closed.
const char* const kTcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:AAA9 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 9439 1\n"
    "   1: 0100007F:954E 0100007F:AAA9 01 00000000:00000000 00:00000000 00000000  1001        0 9440 2\n"
    "   2: 0100007F:AAA9 0100007F:954E 01 00000000:00000000 00:00000000 00000000  1000        0 9441 1\n"
    "   3: 0100007F:C350 0100007F:AAA9 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n"
    "   4: garbage line\n";
const char* const kTcp6Table =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue\n"
    "   0: 00000000000000000000000001000000:883C 00000000000000000000000001000000:8B0B 01 00000000:00000000 "
    "00:00000000 00000000  4242        0 9445 2\n"
    "   1: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:1F91 01 00000000:00000000 "
    "00:00000000 00000000  7        0 9446 2\n";

TEST(IPC_PeerCredentials, FindsTheOwnerOfOneEndOfAConnection)
{
    struct Lookup
    {
        const char* table;
        const char* local;
        uint16_t localPort;
        const char* remote;
        uint16_t remotePort;
        std::optional<uid_t> owner;
    };
    const Lookup cases[] = {
        {kTcpTable, "127.0.0.1", 0x954E, "127.0.0.1", 0xAAA9, 1001},
        {kTcpTable, "127.0.0.1", 0xAAA9, "127.0.0.1", 0x954E, 1000},
        {kTcpTable, "::ffff:127.0.0.1", 0x954E, "127.0.0.1", 0xAAA9, 1001}, // mapped matches IPv4
        {kTcpTable, "127.0.0.1", 0x954E, "127.0.0.1", 0xAAAA, std::nullopt},
        {kTcpTable, "127.0.0.2", 0x954E, "127.0.0.1", 0xAAA9, std::nullopt},
        {kTcpTable, "127.0.0.1", 0xC350, "127.0.0.1", 0xAAA9, std::nullopt}, // closed: listed as root's
        {kTcp6Table, "::1", 0x883C, "::1", 0x8B0B, 4242},
        {kTcp6Table, "127.0.0.1", 0x1F90, "127.0.0.1", 0x1F91, 7}, // a dual-stack socket's mapped entry
        {kTcp6Table, "::1", 0x8B0B, "::1", 0x883C, std::nullopt},
    };
    for (const Lookup& c : cases)
    {
        SCOPED_TRACE(std::string(c.local) + ":" + std::to_string(c.localPort));
        std::istringstream table(c.table);
        EXPECT_EQ(IPC_PeerCredentials::FindTcpSocketOwner(table, make_address(c.local), c.localPort,
                                                         make_address(c.remote), c.remotePort),
                  c.owner);
    }
}

// Listens on host with a port the system chooses, and returns the port.
uint16_t ListenTcp(IPC_Socket& listener, const char* host, bool ipv4Fallback)
{
    listener.Listen(0, host, false, ipv4Fallback, true);
    std::string ip;
    uint16_t port = 0;
    listener.GetMyEndpoint(ip, port);
    return port;
}

// A real connection from this process: the peer runs under our own user on every transport.
TEST(IPC_PeerCredentials, RecognisesAPeerOfThisUserOnEveryTransport)
{
    qortest::TempDir directory;
    for (const char* address : {"127.0.0.1", "::1"})
    {
        SCOPED_TRACE(address);
        IPC_Socket listener;
        const uint16_t port = ListenTcp(listener, address, false);
        RawSocket client = RawSocket::ConnectTcp(address, port);
        auto peer = listener.Accept();
        EXPECT_EQ(IPC_PeerCredentials::PeerUid(*peer, false), ::geteuid());
        EXPECT_TRUE(IPC_PeerCredentials::IsOwnUser(*peer, false, false));
    }
    {
        // An IPv4 client of a listener on the IPv6 any address appears as a mapped address.
        IPC_Socket listener;
        const uint16_t port = ListenTcp(listener, "", true);
        RawSocket client = RawSocket::ConnectTcp("127.0.0.1", port);
        auto peer = listener.Accept();
        EXPECT_EQ(IPC_PeerCredentials::PeerUid(*peer, false), ::geteuid());
    }
    {
        IPC_Socket listener;
        listener.Listen(directory.str(), "auto", false);
        RawSocket client = RawSocket::ConnectDomain(listener.GetDescriptor()->GetFullName());
        auto peer = listener.Accept();
        EXPECT_EQ(peer->GetDomainPeerUid(), ::geteuid());
        EXPECT_TRUE(IPC_PeerCredentials::IsOwnUser(*peer, true, false));
    }
}
// A peer of another user, connected from a child process that changed its user first; also one that closed
// its socket before the check, which the kernel then lists as root's.
TEST(IPC_PeerCredentials, RecognisesAPeerOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "not root: changing the user needs root";
    constexpr uid_t kNobody = 65534;
    for (const bool closesFirst : {false, true})
    {
        for (const char* address : {"127.0.0.1", "::1"})
        {
            SCOPED_TRACE(std::string(address) + (closesFirst ? ", closed" : ""));
            IPC_Socket listener;
            const uint16_t port = ListenTcp(listener, address, false);
            int hold[2];
            ASSERT_EQ(::pipe(hold), 0);
            // The child of a threaded process makes plain system calls only. A socket belongs to the user that
            // made it, so the child makes its own after changing user.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0)
            {
                ::close(hold[1]);
                if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                    ::_exit(2);
                try
                {
                    RawSocket client = RawSocket::ConnectTcp(address, port);
                    char byte;
                    if (!closesFirst)
                        (void)!::read(hold[0], &byte, 1); // until the test is done with the connection
                }
                catch (...)
                {
                    ::_exit(3);
                }
                ::_exit(0);
            }
            ::close(hold[0]);
            int status = 0;
            if (closesFirst)
                ::waitpid(child, &status, 0);
            auto peer = listener.Accept();
            EXPECT_EQ(IPC_PeerCredentials::PeerUid(*peer, false), closesFirst ? std::nullopt : std::optional(kNobody));
            EXPECT_FALSE(IPC_PeerCredentials::IsOwnUser(*peer, false, false));
            ::close(hold[1]);
            if (!closesFirst)
                ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
}
} // namespace
