/*
 * Tests the proxy that waits for a server to connect back and say where it listens. The proxy
 * listens first and publishes its actual address through GetProxyDescriptor; a real IPC_Server or
 * a raw socket then connects there and sends a handshake, which WaitForServer reads.
 * GetServerDescriptor is empty until that has succeeded. The tests also cover time limits, broken
 * handshakes and callers that run under another user.
 */
#include "Detached.h"
#include "IPC_ConnectionDescriptor.h"
#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_PeerCredentials.h"
#include "IPC_Server.h"
#include "IPC_ServerProxy.h"
#include "IPC_Socket.h"
#include "IPC_SocketConnectionDescriptor.h"
#include "IPC_SocketServerProxy.h"
#include "RawSocket.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

// Whole milliseconds; the cast drops the fraction, so 99.9 ms counts as 99.
long Elapsed(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Connects a bare socket to where the proxy listens, so that a test can play the server byte by
// byte. The descriptor must be of the domain or the TCP type: the second cast is not checked.
RawSocket RawConnect(const std::shared_ptr<IPC_ConnectionDescriptor>& descriptor)
{
    if (auto domain = std::dynamic_pointer_cast<IPC_DomainSocketConnectionDescriptor>(descriptor))
        return RawSocket::ConnectDomain(domain->GetFullName());
    auto tcp = std::dynamic_pointer_cast<IPC_SocketConnectionDescriptor>(descriptor);
    return RawSocket::ConnectTcp(tcp->GetHostName(), tcp->GetPort());
}

TEST(IPC_ServerProxy, LearnsWhereTheServerListens)
{
    qortest::TempDir directory;
    struct Case
    {
        std::string proxyText;
        std::string listenText;
        std::string pattern;
    };
    // The pattern describes the proxy's own address after "auto" was resolved: a non-zero port for
    // TCP, and for a domain socket 32 hex digits in place of the given name "x".
    const Case cases[] = {
        {"qor.tcp://[::1]:auto", "qor.tcp://localhost:auto", "qor\\.tcp://\\[::1\\]:[1-9][0-9]*"},
        {"qor.tcp://127.0.0.1:auto", "qor.tcp://127.0.0.1:auto", "qor\\.tcp://127\\.0\\.0\\.1:[1-9][0-9]*"},
        {"qor.domain://" + directory.str() + "/domain/x", "qor.domain://" + directory.str() + "/domain/auto",
         "qor\\.domain://" + directory.str() + "/domain/[0-9a-f]{32}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.proxyText);
        auto proxy = IPC_ServerProxy::MakeProxy(IPC_ConnectionDescriptor::Parse(c.proxyText));
        auto callback = proxy->GetProxyDescriptor();
        EXPECT_TRUE(std::regex_match(callback->str(), std::regex(c.pattern))) << callback->str();
        EXPECT_FALSE(proxy->GetServerDescriptor());

        // Server and wait can share one thread because the proxy is already listening: the
        // connection and its handshake queue up until WaitForServer takes them.
        auto server = IPC_Server::MakeServer(IPC_ConnectionDescriptor::Parse(c.listenText), false, true, callback, nullptr);
        ASSERT_TRUE(proxy->WaitForServer(5000));
        ASSERT_TRUE(proxy->GetServerDescriptor());
        EXPECT_EQ(proxy->GetServerDescriptor()->str(), server->GetDescriptor()->str());
    }
}

TEST(IPC_ServerProxy, WaitsOnceAndThenStopsListening)
{
    auto proxy = IPC_ServerProxy::MakeProxy(IPC_ConnectionDescriptor::Parse("qor.tcp://127.0.0.1:auto"));
    auto start = Clock::now();
    EXPECT_FALSE(proxy->WaitForServer(100));
    EXPECT_GE(Elapsed(start), 95);
    EXPECT_LT(Elapsed(start), 2000);
    start = Clock::now();
    // The limit is 5 s but the answer must come within 100 ms, since the failed first wait has
    // ended the listening.
    EXPECT_FALSE(proxy->WaitForServer(5000));
    EXPECT_LT(Elapsed(start), 100);
}

TEST(IPC_ServerProxy, TheTimeLimitCoversReadingTheHandshake)
{
    // A server that connects and says nothing, and one that stops half-way through its descriptor.
    for (const std::string& sent : {std::string(), std::string("\x18qor.tcp://127.0.0.1")})
    {
        // The second text announces 0x18 = 24 bytes but only 19 follow, so a reader would wait for
        // five more.
        SCOPED_TRACE(sent.size());
        std::shared_ptr<IPC_ServerProxy> proxy =
            IPC_ServerProxy::MakeProxy(IPC_ConnectionDescriptor::Parse("qor.tcp://127.0.0.1:auto"));
        auto server = std::make_shared<RawSocket>(RawConnect(proxy->GetProxyDescriptor()));
        server->SendAll(sent);
        const auto start = Clock::now();
        // The lambda holds shared pointers to both objects, so a call that hangs and is left
        // behind still has valid ones to use.
        auto waiting = RunDetached([proxy, server] { return proxy->WaitForServer(300); });
        if (waiting.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
        {
            server->Close(); // the read then fails and the call ends
            waiting.wait_for(std::chrono::seconds(5));
            FAIL() << "WaitForServer(300) was still reading the handshake after 3 s";
        }
        EXPECT_FALSE(waiting.get());
        EXPECT_GE(Elapsed(start), 290);
        EXPECT_LT(Elapsed(start), 2000);
        EXPECT_FALSE(proxy->GetServerDescriptor());
        EXPECT_TRUE(server->WaitClosed()) << "the silent server was kept";
    }
}

TEST(IPC_ServerProxy, AnEmptyHandshakeIsRefusedByTheParser)
{
    auto proxy = IPC_ServerProxy::MakeProxy(IPC_ConnectionDescriptor::Parse("qor.tcp://127.0.0.1:auto"));
    RawSocket server = RawConnect(proxy->GetProxyDescriptor());
    // A length byte of zero announces an empty descriptor text, which the parser refuses with
    // std::invalid_argument.
    server.SendAll(std::string(1, '\0'));
    EXPECT_THROW(proxy->WaitForServer(5000), std::invalid_argument);
}

TEST(IPC_ServerProxy, IgnoresAServerOfAnotherUser)
{
    qortest::TempDir directory;
    auto proxy = IPC_ServerProxy::MakeProxy(
        IPC_ConnectionDescriptor::Parse("qor.domain://" + directory.str() + "/domain/x"));
    int peers = 0;
    // The first peer is compared with a user id one above ours and so counts as foreign, while
    // later peers get a true comparison. The counter moves only when a peer's user id could be
    // read.
    static_cast<IPC_SocketServerProxy&>(*proxy).SetPeerCheck([&peers](IPC_Socket& peer) {
        const auto uid = IPC_PeerCredentials::PeerUid(peer, true);
        return uid && *uid == (peers++ == 0 ? ::geteuid() + 1 : ::geteuid()) ? IPC_PeerUser::Own : IPC_PeerUser::Other;
    });

    // The first caller would send the proxy's owner somewhere else; it is not listened to.
    RawSocket impostor = RawConnect(proxy->GetProxyDescriptor());
    const std::string bogus = "qor.tcp://127.0.0.1:9";
    // A well-formed handshake: the text has 21 characters and the length byte says 22, counting
    // the final zero. The peer check alone can turn it away.
    impostor.SendAll(std::string(1, static_cast<char>(bogus.size() + 1)) + bogus + std::string(1, '\0'));
    auto server = IPC_Server::MakeServer(
        IPC_ConnectionDescriptor::Parse("qor.domain://" + directory.str() + "/domain/auto"), false, false,
        proxy->GetProxyDescriptor(), nullptr);

    ASSERT_TRUE(proxy->WaitForServer(5000));
    EXPECT_EQ(proxy->GetServerDescriptor()->str(), server->GetDescriptor()->str());
    // Two checks mean that the impostor was examined and passed over before the real server was
    // taken.
    EXPECT_EQ(peers, 2);
    EXPECT_TRUE(impostor.WaitClosed());
}

TEST(IPC_ServerProxy, RefusesUnknownDescriptors)
{
    try
    {
        IPC_ServerProxy::MakeProxy(nullptr);
        ADD_FAILURE();
    }
    catch (const std::range_error& e)
    {
        EXPECT_STREQ(e.what(), "Unknown descriptor type");
    }
}
} // namespace
