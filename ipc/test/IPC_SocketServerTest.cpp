/*
 * Tests the socket server over real sockets, from connect-back handshake to accepted connections.
 * The fixture's tests run once per transport; it builds the listen text, the client's callback
 * listener and raw client sockets. The usual path is MakeServer, which connects back to the
 * callback if there is one, then a client connect, WaitForConnection and Accept. Peer checks are
 * swapped to imitate other users, and CapturedLog records what the server reports. Calls that
 * might hang run on another thread and are waited for with a limit.
 */
#include "CapturedLog.h"
#include "Detached.h"
#include "IPC_Connection.h"
#include "IPC_ConnectionDescriptor.h"
#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_PeerCredentials.h"
#include "IPC_Server.h"
#include "IPC_Socket.h"
#include "IPC_SocketConnectionDescriptor.h"
#include "IPC_SocketServer.h"
#include "IPC_Whitelist.h"
#include "ProcessLimits.h"
#include "RawSocket.h"
#include "Transport.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long Elapsed(Clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// The client side of the connect-back: a plain listener the server calls back.
struct Callback
{
    // Must stay open while the server connects back; descriptor is the text that leads to it.
    RawSocket listener;
    std::string descriptor;
};

class IPC_SocketServerTransport : public testing::TestWithParam<Transport>
{
protected:
    bool IsDomain() const { return GetParam() == Transport::Domain; }

    // Listens first and builds the text from the port it was given, so the descriptor can be
    // connected to at once. For a domain socket the text "<dir>/domain/cb" stands for the file
    // "<dir>/cb".
    Callback MakeCallback()
    {
        Callback callback;
        switch (GetParam())
        {
        case Transport::TcpV4:
            callback.listener = RawSocket::ListenTcp("127.0.0.1");
            callback.descriptor = "qor.tcp://127.0.0.1:" + std::to_string(callback.listener.Port());
            break;
        case Transport::TcpV6:
            callback.listener = RawSocket::ListenTcp("::1");
            callback.descriptor = "qor.tcp://[::1]:" + std::to_string(callback.listener.Port());
            break;
        case Transport::Domain:
            callback.listener = RawSocket::ListenDomain(m_directory.str() + "/cb");
            callback.descriptor = "qor.domain://" + m_directory.str() + "/domain/cb";
            break;
        }
        return callback;
    }

    // The listen text the protocol server derives from a callback.
    std::string ListenText() const
    {
        return IsDomain() ? "qor.domain://" + m_directory.str() + "/domain/auto" : "qor.tcp://localhost:auto";
    }

    // An empty callback text becomes a null descriptor, which makes a server that just listens.
    std::unique_ptr<IPC_Server> MakeServer(const std::string& callback, const IPC_ServerOptions& options = {})
    {
        return IPC_Server::MakeServer(IPC_ConnectionDescriptor::Parse(ListenText()), false, !IsDomain(),
                                      callback.empty() ? nullptr : IPC_ConnectionDescriptor::Parse(callback), nullptr,
                                      options);
    }

    // A callback whose queue of connections is full: a connect-back to it cannot complete.
    std::pair<FullListener, std::string> MakeFullCallback()
    {
        switch (GetParam())
        {
        case Transport::TcpV4:
        {
            FullListener full = FullListener::Tcp("127.0.0.1");
            // The text is built before full is moved into the result, since the port is read from
            // its listener.
            const std::string text = "qor.tcp://127.0.0.1:" + std::to_string(full.listener.Port());
            return {std::move(full), text};
        }
        case Transport::TcpV6:
        {
            FullListener full = FullListener::Tcp("::1");
            const std::string text = "qor.tcp://[::1]:" + std::to_string(full.listener.Port());
            return {std::move(full), text};
        }
        default:
            return {FullListener::Domain(m_directory.str() + "/full"),
                    "qor.domain://" + m_directory.str() + "/domain/full"};
        }
    }

    RawSocket RawConnect(IPC_Server& server) { return RawConnect(server.GetDescriptor()); }

    // Opens and connects in one step. Tests that must connect while no file descriptor is left
    // call the two halves, RawOpen and the overload below, separately.
    static RawSocket RawConnect(const std::shared_ptr<IPC_ConnectionDescriptor>& descriptor)
    {
        RawSocket socket = RawOpen(descriptor);
        RawConnect(socket, descriptor);
        return socket;
    }

    // A socket that holds its descriptor already and connects later.
    static RawSocket RawOpen(const std::shared_ptr<IPC_ConnectionDescriptor>& descriptor)
    {
        if (descriptor->isDomain())
            return RawSocket::OpenDomain();
        return RawSocket::OpenTcp(std::dynamic_pointer_cast<IPC_SocketConnectionDescriptor>(descriptor)->GetHostName());
    }

    static void RawConnect(RawSocket& socket, const std::shared_ptr<IPC_ConnectionDescriptor>& descriptor)
    {
        // Returning the void call ends the function for a domain descriptor; anything else is
        // taken to be TCP without a check.
        if (auto domain = std::dynamic_pointer_cast<IPC_DomainSocketConnectionDescriptor>(descriptor))
            return socket.ConnectDomainTo(domain->GetFullName());
        auto tcp = std::dynamic_pointer_cast<IPC_SocketConnectionDescriptor>(descriptor);
        socket.ConnectTcpTo(tcp->GetHostName(), tcp->GetPort());
    }

    // Belongs to the fixture, so the directory outlives the listeners and servers that are local
    // to a test body.
    qortest::TempDir m_directory;
};

TEST_P(IPC_SocketServerTransport, SendsTheHandshakeAndServesFramedData)
{
    Callback callback = MakeCallback();
    auto server = MakeServer(callback.descriptor);
    const std::string text = server->GetDescriptor()->str();
    // The "auto" of the listen text must be resolved here: to a real port on ::1 for TCP, or to a
    // name of 32 hex digits for a domain socket.
    const std::string pattern = IsDomain() ? "qor\\.domain://" + m_directory.str() + "/domain/[0-9a-f]{32}"
                                           : std::string("qor\\.tcp://\\[::1\\]:[1-9][0-9]*");
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;

    // Exactly: one length byte counting the trailing zero, the text, the zero; then nothing.
    RawSocket back = callback.listener.Accept();
    const std::string handshake = back.ReceiveExactly(1 + text.size() + 1);
    EXPECT_EQ(static_cast<unsigned char>(handshake[0]), text.size() + 1);
    EXPECT_EQ(handshake.substr(1, text.size()), text);
    EXPECT_EQ(handshake.back(), '\0');
    EXPECT_FALSE(back.WaitReadable(100));

    RawSocket client = RawConnect(*server);
    ASSERT_TRUE(server->WaitForConnection());
    auto connection = server->Accept();
    ASSERT_TRUE(connection);

    // Integers travel with the low byte first. The flag of the string overload decides whether a
    // terminating zero follows the text.
    connection->Write(uint32_t{1});
    // The explicit length is needed, because a string made from the bare literal would end at its
    // first zero byte.
    EXPECT_EQ(client.ReceiveExactly(4), std::string("\x01\x00\x00\x00", 4));
    connection->Write(std::string("ab"), true);
    EXPECT_EQ(client.ReceiveExactly(3), std::string("ab\0", 3));
    connection->Write(std::string("cd"), false);
    EXPECT_EQ(client.ReceiveExactly(2), "cd");

    // Seven bytes arrive together: Read takes the four of the number, Skip(2) drops "xy", and the
    // one-byte Read gets 'z'. After that nothing may be left pending.
    client.SendAll(std::string("\x01\x00\x00\x00", 4) + "xyz");
    uint32_t value = 0;
    connection->Read(value);
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(connection->IsReadPending(-1));
    connection->Skip(2);
    char last = 0;
    connection->Read(&last, 1);
    EXPECT_EQ(last, 'z');
    EXPECT_FALSE(connection->IsReadPending(50));
}

TEST_P(IPC_SocketServerTransport, LibraryClientAndServerExchangeLargeMessages)
{
    auto server = MakeServer("");
    auto client = IPC_Connection::MakeConnection(server->GetDescriptor());
    ASSERT_TRUE(server->WaitForConnection());
    auto accepted = server->Accept();
    // The "from:port->to:port" form of the name is checked for TCP alone.
    if (!IsDomain())
    {
        EXPECT_TRUE(std::regex_match(accepted->GetDescriptor(), std::regex(".+:[0-9]+->.+:[0-9]+")))
            << accepted->GetDescriptor();
    }

    std::string message(3 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide the usual block sizes, so a lost
    // or repeated block shows. A shift by 4096 bytes, for instance, moves the pattern by 80.
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>(i % 251);
    // Writes from a second thread because 3 MiB can exceed what the socket buffers hold: a write
    // on this thread could then block before the read below ever starts.
    auto writer = std::async(std::launch::async, [&] {
        client->Write(static_cast<uint32_t>(message.size()));
        client->Write(message.data(), message.size());
    });
    uint32_t length = 0;
    accepted->Read(length);
    ASSERT_EQ(length, message.size());
    std::string received(length, '\0');
    accepted->Read(received.data(), received.size());
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Rethrows here whatever the writer thread threw.
    writer.get();
    EXPECT_EQ(received, message);
}

TEST_P(IPC_SocketServerTransport, ATransferOnAClosedConnectionNamesIt)
{
    auto server = MakeServer("");
    auto client = IPC_Connection::MakeConnection(server->GetDescriptor());
    ASSERT_TRUE(server->WaitForConnection());
    auto accepted = server->Accept();
    // Taken while the connection is alive. Both errors below must carry this name, even the one
    // raised after Disconnect.
    const std::string name = accepted->GetDescriptor();
    client.reset();

    uint32_t value = 0;
    try
    {
        accepted->Read(value);
        ADD_FAILURE() << "read";
    }
    catch (const IPC_Connection::ipc_connection_closed& e)
    {
        // The outer part names the operation, its length and the connection, and the inner part is
        // the socket's own message. The length is 4 because a uint32_t is read.
        const std::string expected = "IPC_SocketConnection::Read(len=4, connection=" + name +
                                     "): The connection was closed by the peer in IPC_Socket::Recv(len=4)";
        EXPECT_EQ(e.what(), expected);
    }

    accepted->Disconnect();
    try
    {
        // After our own Disconnect the write fails with the same exception type as a close by the
        // peer, but with another message.
        accepted->Write(std::string("ab"), false);
        ADD_FAILURE() << "wrote";
    }
    catch (const IPC_Connection::ipc_connection_closed& e)
    {
        EXPECT_EQ(e.what(), "IPC_SocketConnection::Write(len=2, connection=" + name + " ): Socket not connected");
    }
}

TEST_P(IPC_SocketServerTransport, WithoutACallbackOnlyListens)
{
    auto server = MakeServer("");
    RawSocket client = RawConnect(*server);
    EXPECT_TRUE(server->WaitForConnection());
    EXPECT_TRUE(server->Accept());
}

TEST_P(IPC_SocketServerTransport, WaitEndsWhenTheCallbackPeerLeavesAndAcceptIsThenBounded)
{
    Callback callback = MakeCallback();
    auto server = MakeServer(callback.descriptor);
    // Shortens the limit that applies to Accept after a failed wait, so the test can measure it.
    static_cast<IPC_SocketServer&>(*server).SetAcceptLimitAfterFailedWait(milliseconds(300));
    RawSocket back = callback.listener.Accept();

    auto waiting = std::async(std::launch::async, [&] { return server->WaitForConnection(); });
    // Gives the other thread time to enter WaitForConnection, so that the close below most likely
    // falls into the wait.
    std::this_thread::sleep_for(milliseconds(100));
    back.Close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());

    // The client is gone: the accept that follows a failed wait gives up instead of hanging.
    const auto start = Clock::now();
    // The lower bound shows that Accept used its limit and did not fail at once; the upper one
    // shows that it does not hang.
    EXPECT_THROW(server->Accept(), std::runtime_error);
    EXPECT_GE(Elapsed(start), 290);
    EXPECT_LT(Elapsed(start), 3000);

    // A client that does come within the limit is still served.
    RawSocket late = RawConnect(*server);
    // The accept that timed out leaves the listener usable.
    EXPECT_TRUE(server->Accept());
}

TEST_P(IPC_SocketServerTransport, ShutdownFromAnotherThreadEndsTheWait)
{
    auto server = MakeServer("");
    auto waiting = std::async(std::launch::async, [&] { return server->WaitForConnection(); });
    std::this_thread::sleep_for(milliseconds(100));
    const auto start = Clock::now();
    // Called while the other thread is inside WaitForConnection, which must then return false
    // within a second although no peer ever came.
    server->Shutdown();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_LT(Elapsed(start), 1000);
    EXPECT_THROW(server->Accept(), std::runtime_error);
}

TEST_P(IPC_SocketServerTransport, RefusesAPeerOfAnotherUserAndGoesOnAccepting)
{
    auto server = MakeServer("");
    // Pretend this server runs under another user for the first peer only; later peers get the real check.
    int peers = 0;
    const bool domain = IsDomain();
    // Compares the first peer with a user id one above ours, so that it looks foreign; the real
    // lookup still runs. The counter moves for every peer checked, which the test uses below.
    static_cast<IPC_SocketServer&>(*server).SetPeerCheck([&peers, domain](IPC_Socket& peer) {
        const auto uid = IPC_PeerCredentials::PeerUid(peer, domain);
        const uid_t serverUid = peers++ == 0 ? ::geteuid() + 1 : ::geteuid();
        return uid && *uid == serverUid ? IPC_PeerUser::Own : IPC_PeerUser::Other;
    });

    // Installed after the server was made, so messages from its construction are not in the count
    // below.
    CapturedLog log;
    RawSocket foreign = RawConnect(*server);
    RawSocket own = RawConnect(*server);
    // The byte tells the two peers apart. The foreign one connected first, so reading 'o' proves
    // that Accept went past it to the second.
    own.SendAll("o");
    ASSERT_TRUE(server->WaitForConnection());
    auto connection = server->Accept();
    char byte = 0;
    connection->Read(&byte, 1);
    EXPECT_EQ(byte, 'o');
    EXPECT_EQ(peers, 2);
    EXPECT_TRUE(foreign.WaitClosed()) << "the refused peer was left connected";

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, TLog::Warn);
    // rfind with position 0 tests for a prefix; the peer's name after it varies.
    EXPECT_EQ(lines[0].second.rfind("IPC_SocketServer::Accept: refused a peer that does not run under this user, peer=", 0),
              0u)
        << lines[0].second;
}

TEST_P(IPC_SocketServerTransport, TryAcceptTakesOnlyWhatIsQueued)
{
    auto server = MakeServer("");
    // Only the first peer runs under another user.
    int peers = 0;
    // Decides by order alone and ignores the real user: the first peer is Other, later ones are
    // Own.
    static_cast<IPC_SocketServer&>(*server).SetPeerCheck(
        [&peers](IPC_Socket&) { return peers++ > 0 ? IPC_PeerUser::Own : IPC_PeerUser::Other; });
    CapturedLog log;
    EXPECT_FALSE(server->TryAccept());
    RawSocket foreign = RawConnect(*server);
    // The wait reports the foreign peer too, since the user check comes later, when the connection
    // is taken.
    ASSERT_TRUE(server->WaitForConnection());
    const auto start = Clock::now();
    // Accept would go on to the next peer after a refusal. TryAccept returns empty instead, and
    // the time check shows that it did not wait.
    EXPECT_FALSE(server->TryAccept()) << "took a refused peer";
    EXPECT_LT(Elapsed(start), 1000) << "waited for another peer";
    RawSocket own = RawConnect(*server);
    ASSERT_TRUE(server->WaitForConnection());
    EXPECT_TRUE(server->TryAccept());
    EXPECT_EQ(peers, 2);
}

TEST_P(IPC_SocketServerTransport, AfterARefusedPeerAcceptStillWatchesTheCallback)
{
    Callback callback = MakeCallback();
    // A shared pointer, because the detached thread below keeps its own hold on the server in case
    // Accept never returns.
    std::shared_ptr<IPC_Server> server = MakeServer(callback.descriptor);
    auto& socketServer = static_cast<IPC_SocketServer&>(*server);
    socketServer.SetAcceptLimitAfterFailedWait(milliseconds(300));
    // Only the first peer runs under another user.
    auto peers = std::make_shared<std::atomic<int>>(0);
    // The check runs on the detached thread, which may outlast this test, so the counter is atomic
    // and owned jointly.
    socketServer.SetPeerCheck([peers](IPC_Socket&) { return (*peers)++ > 0 ? IPC_PeerUser::Own : IPC_PeerUser::Other; });
    RawSocket back = callback.listener.Accept();

    RawSocket foreign = RawConnect(*server);
    ASSERT_TRUE(server->WaitForConnection());
    auto accepting = RunDetachedOutcome([server] { server->Accept(); }, "accepted");
    // Once the foreign peer is closed, Accept has handled the refusal and is on its way to wait
    // for another peer. The client leaves after that point, not before it.
    EXPECT_TRUE(foreign.WaitClosed());
    // The client goes away: like a failed wait, that leaves the accept only its limit.
    const auto start = Clock::now();
    back.Close();
    if (accepting.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
    {
        RawSocket own = RawConnect(*server); // ends the accept that went on without a limit
        accepting.wait_for(std::chrono::seconds(5));
        FAIL() << "Accept did not notice that the client went away";
    }
    EXPECT_EQ(accepting.get(), "IPC_SocketServer::Accept: no connection within 300 ms after a failed connection wait.");
    EXPECT_GE(Elapsed(start), 290);
    // No second peer was examined, so the call ended through its limit and not through a
    // connection.
    EXPECT_EQ(*peers, 1);
}

TEST_P(IPC_SocketServerTransport, StopListeningRefusesNewPeersAndKeepsTheCallback)
{
    Callback callback = MakeCallback();
    auto server = MakeServer(callback.descriptor);
    RawSocket back = callback.listener.Accept();
    // Takes the handshake off the connection; otherwise the silence check further down would find
    // those bytes.
    back.ReceiveExactly(1 + server->GetDescriptor()->str().size() + 1);
    const auto descriptor = server->GetDescriptor();
    RawSocket client = RawConnect(*server);
    ASSERT_TRUE(server->WaitForConnection());
    auto connection = server->Accept();

    server->StopListening();
    // Fails in the connect itself, as nothing listens at the address any more.
    EXPECT_THROW(RawConnect(descriptor), std::runtime_error);
    EXPECT_FALSE(server->WaitForConnection());
    // The connect-back connection stays open and silent; the accepted connection goes on.
    EXPECT_FALSE(back.WaitReadable(100));
    connection->Write(std::string("ok"), false);
    EXPECT_EQ(client.ReceiveExactly(2), "ok");
    server->Shutdown();
    // Shutdown closes the connect-back connection, which StopListening had left open.
    EXPECT_TRUE(back.WaitClosed());
}

TEST_P(IPC_SocketServerTransport, AcceptFailuresBackOffAndAreLoggedOncePerBurst)
{
    std::shared_ptr<IPC_Server> server = MakeServer("");
    const auto descriptor = server->GetDescriptor();
    CapturedLog log;
    // Both sockets get their file descriptors now, because none can be opened once
    // NoSpareDescriptors is in force. Connecting them later needs no new one.
    RawSocket first = RawOpen(descriptor);
    RawSocket second = RawOpen(descriptor);
    long cpu = 0;
    {
        // Holds for this block only. The server's accepts fail inside it and can succeed again
        // once it has ended.
        NoSpareDescriptors full;
        // The connections complete in the kernel; taking them needs a descriptor each, which fails.
        RawConnect(first, descriptor);
        RawConnect(second, descriptor);
        // Measures processor time of the whole process: a loop that retried without pause would
        // use close to the full 600 ms, against the 200 ms allowed.
        const long cpuBefore = ProcessCpuMs();
        std::this_thread::sleep_for(milliseconds(600));
        cpu = ProcessCpuMs() - cpuBefore;
    }
    EXPECT_LT(cpu, 200) << "the failing accept was retried without pause";

    // With descriptors to spare again, both connections are taken.
    auto accepted = RunDetached([server] {
        std::vector<std::unique_ptr<IPC_Connection>> connections;
        // Stops early when a wait fails, so the count returned is then below 2 and the check
        // reports it.
        for (int i = 0; i < 2 && server->WaitForConnection(); ++i)
            connections.push_back(server->Accept());
        return connections.size();
    });
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "accepting did not resume";
    EXPECT_EQ(accepted.get(), 2u);
    // Polled, since the recovery may be logged only after the connections were handed out.
    EXPECT_TRUE(log.WaitFor("accepting again", std::chrono::seconds(5)));

    size_t failures = 0;
    size_t recoveries = 0;
    // Each line must be one of the two expected kinds. However many accepts failed in the block,
    // one warning and one recovery line are allowed.
    for (const auto& [severity, text] : log.Lines())
    {
        if (text.find("accept failed") != std::string::npos)
        {
            ++failures;
            EXPECT_EQ(severity, TLog::Warn) << text;
        }
        else if (text.find("accepting again") != std::string::npos)
            ++recoveries;
        else
            ADD_FAILURE() << text;
    }
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(recoveries, 1u);
    server->Shutdown();
}

TEST_P(IPC_SocketServerTransport, AConnectBackThatCannotCompleteGivesUpAtItsLimitOrOnShutdown)
{
    // full must stay alive for the whole test: it keeps the callback's queue filled for both
    // halves.
    auto [full, callback] = MakeFullCallback();
    IPC_ServerOptions options;
    options.connectBackLimit = milliseconds(300);
    const auto start = Clock::now();
    try
    {
        MakeServer(callback, options);
        ADD_FAILURE() << "connected back";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("Connection timed out"), std::string::npos) << e.what();
    }
    EXPECT_GE(Elapsed(start), 290);
    EXPECT_LT(Elapsed(start), 3000);

    // Made first and connected back later, the server can be shut down from another thread meanwhile; the
    // connect-back ends at once, and once the server is gone so is its socket file.
    options.deferConnectBack = true;
    // The 300 ms limit of the first half would end the call by itself. With 0 it must still be
    // trying after 300 ms, so that Shutdown is what ends it.
    options.connectBackLimit = milliseconds(0);
    std::shared_ptr<IPC_Server> server = MakeServer(callback, options);
    auto connecting = RunDetachedOutcome([server] { server->ConnectBack(); }, "connected back");
    EXPECT_EQ(connecting.wait_for(milliseconds(300)), std::future_status::timeout);
    server->Shutdown();
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "Shutdown did not end it";
    EXPECT_EQ(connecting.get(), "Socket closed while connecting.");
    // A server that was shut down refuses another attempt instead of connecting.
    EXPECT_THROW(server->ConnectBack(), std::runtime_error);
    // Destroys the server here, because the detached call gave up its own reference before it
    // delivered its result.
    server.reset();
    if (IsDomain())
    {
        // One entry may remain, the callback's own socket file; the server must have removed the
        // one it listened on.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_directory.path()), {}), 1) << "only the callback";
    }
}

// A connection gone before it was accepted: over TCP nobody can tell whose it was any more, so it is dropped and
// accepting goes on, even for the one client's server (any local user can connect and reset at once); a reset one
// is closed as it is taken from the kernel, or by the server if the reset came after. A Unix-domain peer is known
// to be of this user after it went, so it was the client's own and ends a one-client server.
TEST_P(IPC_SocketServerTransport, AConnectionGoneBeforeItIsAcceptedEndsOnlyAOneClientServerThatKnowsItIsItsOwn)
{
    for (const bool oneClient : {true, false})
    {
        SCOPED_TRACE(oneClient ? "one client" : "any clients");
        IPC_ServerOptions options;
        options.oneClient = oneClient;
        auto server = MakeServer("", options);
        CapturedLog log;
        RawSocket gone = RawConnect(*server);
        gone.Reset();
        // A second, living peer, so that an Accept which drops the first has one to return.
        RawSocket next = RawConnect(*server);
        next.SendAll("n");
        ASSERT_TRUE(server->WaitForConnection());
        // Lets the reset reach the server before Accept looks at the connection.
        std::this_thread::sleep_for(milliseconds(50));
        // Two texts are possible over TCP, depending on whether the server or its listener noticed
        // the loss first. Over a domain socket only the first is expected.
        const std::string vanished = "IPC_SocketServer::Accept: a connection closed by its peer before it was accepted";
        const std::string reset = "IPC_AsynchronousListener: closed a connection that its peer had reset before it "
                                  "was taken";
        try
        {
            auto connection = server->Accept();
            // Returning a connection is wrong in one of the four combinations: a one-client server
            // on a domain socket, which must throw instead.
            EXPECT_FALSE(oneClient && IsDomain()) << "accepted a connection after one of this user that had gone";
            char byte = 0;
            connection->Read(&byte, 1);
            EXPECT_EQ(byte, 'n');
            // "before it was" occurs in both messages, so the wait works whichever part logged the
            // loss.
            EXPECT_TRUE(log.WaitFor("before it was", std::chrono::seconds(5)));
            ASSERT_EQ(log.Lines().size(), 1u);
            const std::string line = log.Lines()[0].second;
            EXPECT_TRUE(line.rfind(vanished, 0) == 0 || (!IsDomain() && line == reset)) << line;
        }
        catch (const IPC_Connection::ipc_connection_closed& e)
        {
            EXPECT_TRUE(oneClient && IsDomain()) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(vanished, 0), 0u) << e.what();
            // The loss is reported by the exception and must not be logged as well.
            EXPECT_TRUE(log.Lines().empty());
        }
    }
}

// Whatever the peer check has to say about a peer gone meanwhile, even that it cannot ask: a connection whose
// user is not known to be this one's ends nothing; it is refused, or dropped when its peer is gone or its user
// could not be asked.
TEST_P(IPC_SocketServerTransport, AConnectionNotKnownToBeOfThisUserEndsNoOneClientServer)
{
    // Three ways of not confirming the user: a plain no, an unknown answer, and a lookup that
    // throws.
    const IPC_PeerCheck checks[] = {
        [](IPC_Socket&) { return IPC_PeerUser::Other; },
        [](IPC_Socket&) { return IPC_PeerUser::Unknown; },
        [](IPC_Socket&) -> IPC_PeerUser { throw std::runtime_error("the peer went while it was looked up"); },
    };
    for (const IPC_PeerCheck& check : checks)
    {
        IPC_ServerOptions options;
        options.oneClient = true;
        auto server = MakeServer("", options);
        bool first = true;
        static_cast<IPC_SocketServer&>(*server).SetPeerCheck([&first, &check](IPC_Socket& peer) {
            // exchange returns true once and false from then on, so the first peer gets the check
            // under test and later ones pass.
            return std::exchange(first, false) ? check(peer) : IPC_PeerUser::Own;
        });
        CapturedLog log;
        RawSocket foreign = RawConnect(*server);
        foreign.Close(); // closed, not reset: a reset one never gets as far as the check
        RawSocket own = RawConnect(*server);
        ASSERT_TRUE(server->WaitForConnection());
        std::this_thread::sleep_for(milliseconds(50));
        // Returns the second peer's connection, although oneClient is set and the first peer was
        // already gone.
        EXPECT_TRUE(server->Accept());
        // One message for the lost peer and none for the accepted one. The text differs with the
        // check, so the prefix alone is compared.
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].second.rfind("IPC_SocketServer::Accept: ", 0), 0u) << log.Lines()[0].second;
    }
}

TEST_P(IPC_SocketServerTransport, AClientThatClosesItsCallbackEndsTheAcceptAtOnceWhenAsked)
{
    Callback callback = MakeCallback();
    IPC_ServerOptions options;
    options.oneClient = true;
    options.endWhenCallbackCloses = true;
    std::shared_ptr<IPC_Server> server = MakeServer(callback.descriptor, options);
    // Far longer than the 3 s waited below, so a finish in time must come from the closed callback
    // and not from this limit.
    static_cast<IPC_SocketServer&>(*server).SetAcceptLimitAfterFailedWait(std::chrono::seconds(30));
    RawSocket back = callback.listener.Accept();
    auto accepting = RunDetachedOutcome([server] { server->Accept(); }, "accepted");
    std::this_thread::sleep_for(milliseconds(100));
    back.Reset();
    ASSERT_EQ(accepting.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "waited for the limit";
    // The message names the client's departure, unlike the one given when the limit runs out.
    EXPECT_EQ(accepting.get(), "IPC_SocketServer::Accept: the client closed its connect-back connection before it "
                               "made its connections");
}

TEST_P(IPC_SocketServerTransport, WaitForActivityTellsWhatHappenedFirst)
{
    Callback callback = MakeCallback();
    auto server = MakeServer(callback.descriptor);
    RawSocket back = callback.listener.Accept();
    RawSocket client = RawConnect(*server);
    ASSERT_TRUE(server->WaitForConnection());
    auto watched = server->Accept();
    // Plain pointers: watched keeps ownership and has to outlive the calls that use this list.
    const std::vector<IPC_Connection*> connections{watched.get()};

    const auto start = Clock::now();
    // Nothing has happened yet, so the call uses up its 200 ms.
    EXPECT_EQ(server->WaitForActivity(connections, 200), IPC_Server::Activity::TimedOut);
    EXPECT_GE(Elapsed(start), 190);
    // With -1 and nothing to report the call must return TimedOut too; a wait without end would
    // hang the test here.
    EXPECT_EQ(server->WaitForActivity(connections, -1), IPC_Server::Activity::TimedOut);
    client.SendAll("x");
    EXPECT_EQ(server->WaitForActivity(connections, 0), IPC_Server::Activity::Watched);
    char byte = 0;
    // Reads the byte away, since data left unread would make the next call report Watched again.
    watched->Read(&byte, 1);
    RawSocket another = RawConnect(*server);
    EXPECT_EQ(server->WaitForActivity(connections, 0), IPC_Server::Activity::Connection);
    // Takes the queued connection and drops it at once, so that it is no longer waiting when the
    // callback closes.
    server->Accept();
    back.Close();
    // The closed callback alone ends the server's activity. The last call, after Shutdown, gives
    // the same answer with nothing to watch.
    EXPECT_EQ(server->WaitForActivity(connections, 0), IPC_Server::Activity::Ended);
    server->Shutdown();
    EXPECT_EQ(server->WaitForActivity({}, 0), IPC_Server::Activity::Ended);
}

// Runs every TEST_P above once for each entry of kAllTransports, with TransportName supplying the
// suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Loopback, IPC_SocketServerTransport,
                         kAllTransports, TransportName);

TEST(IPC_SocketServer, HandshakeLengthByteCountsTheTerminatingZero)
{
    // The longest text that fits: 254 characters and the zero make 255, the largest value of the
    // length byte, and with that byte the handshake has 256. One character more would need a
    // length of 256 and is refused.
    const std::string longest(254, 'd');
    const std::string bytes = IPC_SocketServer::MakeHandshake(longest);
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 255);
    EXPECT_EQ(bytes.back(), '\0');
    try
    {
        IPC_SocketServer::MakeHandshake(std::string(255, 'd'));
        ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "IPC_SocketServer::IPC_SocketServer(): Descriptor is too long.");
    }
}

TEST(IPC_SocketServer, WhitelistExcludesPeersAndListeningGoesOn)
{
    auto server = IPC_Server::MakeServer(IPC_ConnectionDescriptor::Parse("qor.tcp://127.0.0.1:auto"), false, false,
                                         nullptr, std::make_shared<IPC_Whitelist>("10.0.0.1"));
    auto tcp = std::dynamic_pointer_cast<IPC_SocketConnectionDescriptor>(server->GetDescriptor());
    ASSERT_TRUE(tcp);
    // The second round shows that the server still listens after it has excluded a peer.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        RawSocket client = RawSocket::ConnectTcp("127.0.0.1", tcp->GetPort());
        ASSERT_TRUE(server->WaitForConnection());
        try
        {
            // Unlike a peer of another user, which Accept passes over, an excluded one makes
            // Accept throw.
            server->Accept();
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_TRUE(std::regex_match(e.what(), std::regex("IPC_SocketServer::Accept: whitelist exclusion, "
                                                              "peer=127\\.0\\.0\\.1:[0-9]+")))
                << e.what();
        }
        EXPECT_TRUE(client.WaitClosed());
    }
}

TEST(IPC_SocketServer, FactoriesRefuseMismatchedDescriptors)
{
    const auto tcp = IPC_ConnectionDescriptor::Parse("qor.tcp://localhost:auto");
    const auto domain = IPC_ConnectionDescriptor::Parse("qor.domain:///tmp/domain/x");
    // Expects exactly std::range_error with this text. Another exception type is not caught and
    // fails the test.
    const auto expectRange = [](const std::function<void()>& call, const char* message) {
        try
        {
            call();
            ADD_FAILURE() << "no error";
        }
        catch (const std::range_error& e)
        {
            EXPECT_STREQ(e.what(), message);
        }
    };
    expectRange([] { IPC_Connection::MakeConnection(nullptr); }, "Unknown descriptor type");
    // Listening descriptor and callback must be of the same kind; a mix is refused in both
    // directions, as is a null listening descriptor.
    expectRange([&] { IPC_Server::MakeServer(tcp, false, true, domain, nullptr); }, "Unknown connection type");
    expectRange([&] { IPC_Server::MakeServer(domain, false, true, tcp, nullptr); }, "Unknown connection type");
    expectRange([&] { IPC_Server::MakeServer(nullptr, false, true, nullptr, nullptr); }, "Unknown connection type");
}
} // namespace
