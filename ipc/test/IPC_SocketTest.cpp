#include "Detached.h"
#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_Socket.h"
#include "ProcessLimits.h"
#include "RawSocket.h"
#include "Transport.h"
#include "testsupport/TempDir.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <malloc.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A listening socket, a client connected to it and the server side of that connection.
struct Pair
{
    std::unique_ptr<IPC_Socket> listener = std::make_unique<IPC_Socket>();
    std::unique_ptr<IPC_Socket> client = std::make_unique<IPC_Socket>();
    std::unique_ptr<IPC_Socket> server;
};

// Makes the listener listen and returns a function that connects a fresh client to it.
void Listen(IPC_Socket& listener, Transport transport, const qortest::TempDir& directory)
{
    if (transport == Transport::Domain)
        listener.Listen(directory.str(), "auto", false);
    else
        listener.Listen(0, transport == Transport::TcpV4 ? "127.0.0.1" : "::1", false, false, true);
}

void ConnectTo(IPC_Socket& client, IPC_Socket& listener, Transport transport)
{
    if (transport == Transport::Domain)
    {
        auto descriptor = listener.GetDescriptor();
        client.Connect(descriptor->GetDirectoryName(), descriptor->GetDomainName());
        return;
    }
    std::string ip;
    uint16_t port = 0;
    listener.GetMyEndpoint(ip, port);
    client.Connect(ip.c_str(), port);
}

RawSocket RawConnectTo(IPC_Socket& listener, Transport transport)
{
    if (transport == Transport::Domain)
        return RawSocket::ConnectDomain(listener.GetDescriptor()->GetFullName());
    std::string ip;
    uint16_t port = 0;
    listener.GetMyEndpoint(ip, port);
    return RawSocket::ConnectTcp(ip, port);
}

Pair MakePair(Transport transport, const qortest::TempDir& directory)
{
    Pair pair;
    Listen(*pair.listener, transport, directory);
    ConnectTo(*pair.client, *pair.listener, transport);
    pair.server = pair.listener->Accept();
    return pair;
}

void SendAll(IPC_Socket& socket, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
        done += socket.Send(bytes.data() + done, bytes.size() - done);
}

std::string ReceiveExactly(IPC_Socket& socket, size_t length)
{
    std::string bytes(length, '\0');
    size_t done = 0;
    while (done < length)
        done += socket.Recv(bytes.data() + done, length - done);
    return bytes;
}

long Elapsed(Clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Holds the network thread in a task of its own until released, as a thread that the system runs late would
// be held. Tasks queued on the network run in order, so what the thread has queued before this task waits.
struct NetworkStall
{
    NetworkStall()
    {
        auto state = m_state;
        auto socket = IPC_Network::GetInstance()->CreateNetworkSocket();
        boost::asio::post(socket->get_executor(), [state] {
            state->started.set_value();
            state->released.wait();
        });
    }
    ~NetworkStall() { Release(); }

    bool WaitStarted() { return m_state->started.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready; }
    void Release()
    {
        if (!m_released)
            m_state->release.set_value();
        m_released = true;
    }

private:
    struct State
    {
        std::promise<void> started;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    bool m_released = false;
};

class IPC_SocketTransport : public testing::TestWithParam<Transport>
{
protected:
    qortest::TempDir m_directory;
};

TEST_P(IPC_SocketTransport, TransfersSmallAndBulkDataBothWays)
{
    Pair pair = MakePair(GetParam(), m_directory);
    ASSERT_TRUE(pair.server);
    EXPECT_TRUE(pair.server->IsConnected());

    char none = 0;
    EXPECT_EQ(pair.server->Recv(&none, 0), 0u);

    SendAll(*pair.client, "hello");
    EXPECT_EQ(ReceiveExactly(*pair.server, 5), "hello");

    // Bulk in both directions at once: more than the kernel buffers hold, so both the direct transfers and
    // the ones completed on the network thread carry data.
    std::string payload(4 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 131 + i / 4096);
    auto upstream = std::async(std::launch::async, [&] { SendAll(*pair.client, payload); });
    auto downstream = std::async(std::launch::async, [&] { SendAll(*pair.server, payload); });
    EXPECT_EQ(ReceiveExactly(*pair.server, payload.size()), payload);
    EXPECT_EQ(ReceiveExactly(*pair.client, payload.size()), payload);
    ASSERT_EQ(upstream.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(downstream.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    upstream.get();
    downstream.get();
}

TEST_P(IPC_SocketTransport, BlockedReceiveIsWokenByDisconnect)
{
    Pair pair = MakePair(GetParam(), m_directory);
    std::atomic<bool> receiving{false};
    auto blocked = std::async(std::launch::async, [&] {
        char buffer[16];
        try
        {
            receiving = true;
            pair.server->Recv(buffer, sizeof(buffer));
            return std::string("returned");
        }
        catch (const IPC_Socket::socket_closed& e)
        {
            return std::string(e.what());
        }
    });
    // Once the thread is about to receive, a moment for it to block there (a loaded machine may take long to
    // start it at all).
    while (!receiving)
        std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(100));
    const auto start = Clock::now();
    pair.server->Disconnect();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), "Socket closed while receiving.");
    EXPECT_LT(Elapsed(start), 2000);
    EXPECT_FALSE(pair.server->IsConnected());
    pair.server->Disconnect(); // a second disconnect is harmless
}

TEST_P(IPC_SocketTransport, DataArrivingDuringADisconnectNeverReachesAReleasedBuffer)
{
    // The receive's buffer is freed as soon as the call ends; data that arrives while the disconnect runs
    // must not be written into it afterwards (the sanitizer builds check this).
    for (int round = 0; round < 10; ++round)
    {
        Pair pair = MakePair(GetParam(), m_directory);
        auto receiver = std::async(std::launch::async, [&] {
            auto buffer = std::make_unique<char[]>(64 * 1024);
            try
            {
                pair.server->Recv(buffer.get(), 64 * 1024);
            }
            catch (const std::exception&)
            {
            }
        });
        std::this_thread::sleep_for(milliseconds(5)); // the receive now waits on the network thread
        auto disconnecter = std::async(std::launch::async, [&] { pair.server->Disconnect(); });
        const auto until = Clock::now() + milliseconds(10);
        try
        {
            while (Clock::now() < until)
            {
                SendAll(*pair.client, std::string(512, 'x'));
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        catch (const std::exception&)
        {
        }
        ASSERT_EQ(disconnecter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        ASSERT_EQ(receiver.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
}

TEST_P(IPC_SocketTransport, PeerCloseIsActivityAndTheNextReceiveReportsIt)
{
    Pair pair = MakePair(GetParam(), m_directory);
    pair.client->Disconnect();
    // The close happened before anyone waited: the wait must still see it at once.
    std::this_thread::sleep_for(milliseconds(50));
    const auto start = Clock::now();
    EXPECT_TRUE(IPC_Socket::WaitForActivity({pair.server.get()}, 5000));
    EXPECT_LT(Elapsed(start), 1000);
    char buffer[4];
    try
    {
        pair.server->Recv(buffer, sizeof(buffer));
        ADD_FAILURE() << "no error";
    }
    catch (const IPC_Socket::socket_closed& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("The connection was closed by the peer ", 0), 0u) << e.what();
    }
}

TEST_P(IPC_SocketTransport, TimedWaitsReturnInTime)
{
    Pair pair = MakePair(GetParam(), m_directory);
    std::set<IPC_Socket*> server{pair.server.get()};

    auto start = Clock::now();
    EXPECT_FALSE(IPC_Socket::WaitForActivity(server, -1));
    EXPECT_LT(Elapsed(start), 100);

    start = Clock::now();
    EXPECT_FALSE(IPC_Socket::WaitForActivity(server, 250));
    EXPECT_GE(Elapsed(start), 240);
    EXPECT_LT(Elapsed(start), 2000);

    // Data that arrives during a wait ends it at once.
    auto sender = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(100));
        SendAll(*pair.client, "x");
    });
    start = Clock::now();
    EXPECT_TRUE(IPC_Socket::WaitForActivity(server, 5000));
    EXPECT_LT(Elapsed(start), 2000);
    sender.get();

    // Unread data is activity without waiting.
    start = Clock::now();
    EXPECT_TRUE(IPC_Socket::WaitForActivity(server, 5000));
    EXPECT_TRUE(pair.server->HasActivity());
    EXPECT_LT(Elapsed(start), 100);
    EXPECT_EQ(ReceiveExactly(*pair.server, 1), "x");
    EXPECT_FALSE(pair.server->HasActivity());
}

TEST_P(IPC_SocketTransport, AThousandTimedWaitsLeaveNothingBehind)
{
    Pair pair = MakePair(GetParam(), m_directory);
    std::set<IPC_Socket*> server{pair.server.get()};
    for (int i = 0; i < 20; ++i) // let every lazily made structure exist before measuring
        IPC_Socket::WaitForActivity(server, 1);

    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(IPC_Socket::WaitForActivity(server, 1));
    const size_t after = mallinfo2().uordblks;
    // A readiness wait left pending per call would hold about a hundred bytes each until data arrives.
    EXPECT_LT(after > before ? after - before : 0, 32u * 1024) << "heap grew from " << before << " to " << after;

    // Waiting still works after all that.
    SendAll(*pair.client, "y");
    EXPECT_TRUE(IPC_Socket::WaitForActivity(server, 5000));
    EXPECT_EQ(ReceiveExactly(*pair.server, 1), "y");
}

TEST_P(IPC_SocketTransport, AWaitWithoutLimitIsWokenByADisconnect)
{
    auto pair = std::make_shared<Pair>(MakePair(GetParam(), m_directory));
    // A connection, then a listener, each waited on without a limit and disconnected from another thread.
    for (IPC_Socket* target : {pair->server.get(), pair->listener.get()})
    {
        auto waiting = RunDetached([pair, target] { return IPC_Socket::WaitForActivity({target}, 0); });
        std::this_thread::sleep_for(milliseconds(100));
        const auto start = Clock::now();
        target->Disconnect();
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(3)), std::future_status::ready)
            << (target == pair->server.get() ? "connection" : "listener") << ": the wait went on after the disconnect";
        EXPECT_FALSE(waiting.get());
        EXPECT_LT(Elapsed(start), 1000);
        // A wait that starts on the disconnected socket does not wait either.
        auto late = RunDetached([pair, target] { return IPC_Socket::WaitForActivity({target}, 0); });
        ASSERT_EQ(late.wait_for(std::chrono::seconds(3)), std::future_status::ready);
        EXPECT_FALSE(late.get());
    }
}

TEST_P(IPC_SocketTransport, AReadinessTheNetworkThreadReportsLateIsNotTakenForData)
{
    auto pair = std::make_shared<Pair>(MakePair(GetParam(), m_directory));
    NetworkStall first;
    ASSERT_TRUE(first.WaitStarted());
    SendAll(*pair->client, "x");
    // The network thread sees "x" readable once it runs again, and queues that report behind the second stall.
    NetworkStall second;
    first.Release();
    ASSERT_TRUE(second.WaitStarted());
    // "x" is read before the report is delivered; a wait that starts now gets the report, which is stale.
    EXPECT_EQ(ReceiveExactly(*pair->server, 1), "x");
    const auto start = Clock::now();
    auto waiting = RunDetached([pair] { return IPC_Socket::WaitForActivity({pair->server.get()}, 300); });
    std::this_thread::sleep_for(milliseconds(100));
    second.Release();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(waiting.get()) << "a wait ended with activity although nothing was there to read";
    EXPECT_GE(Elapsed(start), 290) << "the wait did not go on until its limit";
    EXPECT_FALSE(pair->server->HasActivity());
}

TEST_P(IPC_SocketTransport, ConnectionsWaitingToBeTakenHoldAQuarterOfTheDescriptorsAtMost)
{
    // A limit of 256 descriptors leaves 64 to connections waiting to be taken.
    const DescriptorLimit limit(256);
    IPC_Socket listener;
    Listen(listener, GetParam(), m_directory);
    const size_t before = OpenDescriptorCount();
    constexpr int kClients = 100;
    std::vector<RawSocket> clients;
    for (int index = 0; index < kClients; ++index)
    {
        clients.push_back(RawConnectTo(listener, GetParam()));
        clients.back().SendAll(std::string(1, static_cast<char>(index)));
    }
    ASSERT_TRUE(IPC_Socket::WaitForActivity({&listener}, 5000));
    // The kernel's backlog is left as empty as the budget allows; beyond it, connections wait there. On a loaded
    // machine the network thread may take a while to get there.
    size_t held = 0;
    for (int tries = 0; tries < 500 && (held = OpenDescriptorCount() - before - clients.size()) < 64; ++tries)
        std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_for(milliseconds(100)); // and takes no more
    held = OpenDescriptorCount() - before - clients.size();
    EXPECT_GE(held, 64u);
    EXPECT_LE(held, 66u);
    // None is lost, and they come in the order they were made.
    for (int index = 0; index < kClients; ++index)
    {
        auto accepted = listener.Accept();
        ASSERT_EQ(ReceiveExactly(*accepted, 1), std::string(1, static_cast<char>(index)));
    }
    EXPECT_FALSE(listener.HasActivity());
}

// How many connections the kernel holds for the IPv4 listener on port that nobody has taken yet.
size_t KernelQueueLength(uint16_t port)
{
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state == "0A" && std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port)
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

TEST(IPC_Socket, AFullQueueLetsGoOfConnectionsResetSinceTheyWereTaken)
{
    // A limit of 64 descriptors leaves a queue of 16: a flood that resets its connections only after they were
    // taken must not keep the next ones in the kernel's backlog, where a flood overflows it.
    const DescriptorLimit limit(64);
    IPC_Socket listener;
    listener.Listen(0, "127.0.0.1", false, false, true);
    std::string ip;
    uint16_t port = 0;
    listener.GetMyEndpoint(ip, port);
    // The kernel's queue once it holds `expected` connections (or after 5 s): on a loaded machine the network
    // thread may take a while.
    const auto kernelQueue = [port](size_t expected) {
        size_t now = 0;
        for (int tries = 0; tries < 500 && (now = KernelQueueLength(port)) != expected; ++tries)
            std::this_thread::sleep_for(milliseconds(10));
        return now;
    };
    std::vector<RawSocket> flood;
    for (int index = 0; index < 20; ++index)
        flood.push_back(RawConnectTo(listener, Transport::TcpV4));
    ASSERT_EQ(kernelQueue(4), 4u) << "the queue did not fill at 16";
    for (RawSocket& connection : flood)
        connection.Reset();
    flood.clear();

    std::vector<RawSocket> clients;
    for (char index = 0; index < 3; ++index)
    {
        clients.push_back(RawConnectTo(listener, Transport::TcpV4));
        clients.back().SendAll(std::string(1, index));
    }
    // Taken from the kernel, though nobody accepts: the queue let go of what was reset since.
    EXPECT_EQ(kernelQueue(0), 0u);
    for (char index = 0; index < 3; ++index)
    {
        auto accepted = listener.Accept();
        EXPECT_EQ(ReceiveExactly(*accepted, 1), std::string(1, index));
    }
    EXPECT_FALSE(listener.HasActivity());
}

TEST_P(IPC_SocketTransport, AcceptsInTheOrderConnectionsCompleted)
{
    IPC_Socket listener;
    Listen(listener, GetParam(), m_directory);
    EXPECT_TRUE(listener.IsListening());
    EXPECT_FALSE(listener.HasActivity());

    std::vector<RawSocket> clients;
    for (char index = 0; index < 3; ++index)
    {
        clients.push_back(RawConnectTo(listener, GetParam()));
        clients.back().SendAll(std::string(1, index));
    }
    ASSERT_TRUE(IPC_Socket::WaitForActivity({&listener}, 5000));
    for (char index = 0; index < 3; ++index)
    {
        auto accepted = listener.Accept();
        EXPECT_EQ(ReceiveExactly(*accepted, 1), std::string(1, index));
    }
    // Nothing queued any more; activity means exactly a queued connection.
    EXPECT_FALSE(listener.HasActivity());
}

TEST_P(IPC_SocketTransport, AWaitOnAListenerAndAConnectionEndsOnEither)
{
    Pair pair = MakePair(GetParam(), m_directory);
    const std::set<IPC_Socket*> both{pair.listener.get(), pair.server.get()};

    // A watchdog unblocks the wait without limit (and fails the test) if it does not end by itself.
    const auto waitUntilActive = [&](const std::function<void()>& cause) {
        std::atomic<bool> returned{false};
        std::thread watchdog([&] {
            cause();
            for (int i = 0; i < 500 && !returned; ++i)
                std::this_thread::sleep_for(milliseconds(10));
            if (!returned)
            {
                ADD_FAILURE() << "wait did not end";
                SendAll(*pair.client, "!");
            }
        });
        EXPECT_TRUE(IPC_Socket::WaitForActivity(both, 0));
        returned = true;
        watchdog.join();
    };

    waitUntilActive([&] { SendAll(*pair.client, "d"); });
    EXPECT_TRUE(pair.server->HasActivity());
    EXPECT_FALSE(pair.listener->HasActivity());
    EXPECT_EQ(ReceiveExactly(*pair.server, 1), "d");

    RawSocket second;
    waitUntilActive([&] { second = RawConnectTo(*pair.listener, GetParam()); });
    EXPECT_TRUE(pair.listener->HasActivity());
    EXPECT_TRUE(pair.listener->Accept());
}

TEST_P(IPC_SocketTransport, SkipDiscardsWithoutSizingABufferByTheRequest)
{
    Pair pair = MakePair(GetParam(), m_directory);
    SendAll(*pair.client, "0123456789");
    ASSERT_TRUE(IPC_Socket::WaitForActivity({pair.server.get()}, 5000));
    // A length from a peer may be anything; only what arrived is discarded.
    EXPECT_EQ(pair.server->Skip(size_t(1) << 40), 10u);
    EXPECT_EQ(pair.server->Skip(0), 0u);
}

TEST_P(IPC_SocketTransport, RefusesListeningOnAConnectedSocket)
{
    Pair pair = MakePair(GetParam(), m_directory);
    try
    {
        pair.client->Listen(0, "127.0.0.1", false, false, true);
        ADD_FAILURE() << "listened";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "socket already connected (socket::listen)");
    }
    try
    {
        ConnectTo(*pair.client, *pair.listener, GetParam());
        ADD_FAILURE() << "connected twice";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "socket already connected (socket::connect)");
    }
}

// A connect to a peer that never takes it: one whose queue of connections is full.
TEST_P(IPC_SocketTransport, AConnectThatCannotCompleteEndsAtItsLimitOrWhenAborted)
{
    const bool domain = GetParam() == Transport::Domain;
    const std::string address = GetParam() == Transport::TcpV4 ? "127.0.0.1" : "::1";
    FullListener full = domain ? FullListener::Domain(m_directory.str() + "/full") : FullListener::Tcp(address);
    const uint16_t port = domain ? 0 : full.listener.Port();
    const auto connect = [&](IPC_Socket& socket, milliseconds limit) {
        if (domain)
            socket.Connect(m_directory.str(), "full", limit);
        else
            socket.Connect(address.c_str(), port, limit);
    };

    IPC_Socket limited;
    const auto start = Clock::now();
    try
    {
        connect(limited, milliseconds(300));
        ADD_FAILURE() << "connected";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("Connection timed out"), std::string::npos) << e.what();
    }
    EXPECT_GE(Elapsed(start), 290);
    EXPECT_LT(Elapsed(start), 3000);

    // Without a limit it waits until another thread aborts it, and the socket connects no more afterwards.
    auto socket = std::make_shared<IPC_Socket>();
    auto waiting = RunDetachedOutcome([socket, connect] { connect(*socket, milliseconds(0)); }, "connected");
    EXPECT_EQ(waiting.wait_for(milliseconds(300)), std::future_status::timeout);
    socket->Abort();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "Abort did not end the connect";
    EXPECT_EQ(waiting.get(), "Socket closed while connecting.");
    EXPECT_THROW(connect(*socket, milliseconds(0)), IPC_Socket::socket_closed);
}

// Each address of a name gets its chance within the one limit: one that never answers (its queue full) holds back
// neither the addresses after it nor their verdict; one that the verdict refuses is closed and the race goes on.
TEST(IPC_Socket, AnAddressThatNeverAnswersLeavesTheNextItsChance)
{
    FullListener hung = FullListener::Tcp("127.0.0.1");
    RawSocket refused = RawSocket::ListenTcp("127.0.0.1");
    RawSocket open = RawSocket::ListenTcp("127.0.0.1");
    const auto at = [](uint16_t port) {
        return IPC_ConnectionEndpoints::Endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    };
    std::vector<uint16_t> asked;
    const IPC_TcpPeerVerdict verdict = [&](const auto&, const auto& theirs) -> std::optional<std::string> {
        asked.push_back(theirs.port());
        return theirs.port() == refused.Port() ? std::optional<std::string>("another user's") : std::nullopt;
    };
    const auto limit = [] { return Clock::now() + std::chrono::seconds(5); };

    IPC_Socket socket;
    IPC_ConnectionEndpoints all("somewhere", 0, {at(hung.listener.Port()), at(refused.Port()), at(open.Port())});
    EXPECT_TRUE(socket.Connect(all, limit(), verdict));
    std::string ip;
    uint16_t port = 0;
    socket.GetPeerEndpoint(ip, port);
    EXPECT_EQ(port, open.Port());
    EXPECT_EQ(asked, (std::vector<uint16_t>{refused.Port(), open.Port()}));

    IPC_Socket turnedAway;
    IPC_ConnectionEndpoints onlyRefused("somewhere", 0, {at(refused.Port())});
    EXPECT_FALSE(turnedAway.Connect(onlyRefused, limit(), verdict)) << "every peer was refused";
    EXPECT_FALSE(turnedAway.IsConnected());

    IPC_Socket waiting;
    IPC_ConnectionEndpoints onlyHung("somewhere", 0, {at(hung.listener.Port())});
    try
    {
        waiting.Connect(onlyHung, Clock::now() + milliseconds(300), verdict);
        ADD_FAILURE() << "connected";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("Connection timed out"), std::string::npos) << e.what();
    }
}

// However many addresses a name has, the last one too gets its chance within the limit: they are started sooner
// than kNextAddressDelay apart when that would not leave time for all of them.
TEST(IPC_Socket, EveryAddressOfANameGetsItsChanceWithinTheLimit)
{
    FullListener hung = FullListener::Tcp("127.0.0.1");
    RawSocket open = RawSocket::ListenTcp("127.0.0.1");
    const auto at = [](uint16_t port) {
        return IPC_ConnectionEndpoints::Endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    };
    const auto limit = std::chrono::seconds(2);
    std::vector<IPC_ConnectionEndpoints::Endpoint> addresses(limit / IPC_Socket::kNextAddressDelay + 4,
                                                             at(hung.listener.Port()));
    addresses.push_back(at(open.Port()));
    IPC_ConnectionEndpoints many("somewhere", 0, addresses);
    IPC_Socket socket;
    EXPECT_TRUE(socket.Connect(many, Clock::now() + limit));
    std::string ip;
    uint16_t port = 0;
    socket.GetPeerEndpoint(ip, port);
    EXPECT_EQ(port, open.Port());
}

TEST_P(IPC_SocketTransport, APeerIsGoneOnceItClosedAndNothingItSentIsLeft)
{
    for (const std::string way : {"open", "sent and closed", "closed", "reset", "shut down its side"})
    {
        SCOPED_TRACE(way);
        IPC_Socket listener;
        Listen(listener, GetParam(), m_directory);
        RawSocket peer = RawConnectTo(listener, GetParam());
        auto accepted = listener.Accept();
        if (way == "sent and closed")
            peer.SendAll("x");
        if (way == "shut down its side")
            ::shutdown(peer.Fd(), SHUT_WR);
        else if (way == "reset")
            peer.Reset();
        else if (way != "open")
            peer.Close();
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(accepted->IsPeerGone(), way != "open" && way != "sent and closed");
        if (way == "sent and closed")
        {
            EXPECT_EQ(ReceiveExactly(*accepted, 1), "x");
            EXPECT_TRUE(accepted->IsPeerGone());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, IPC_SocketTransport,
                         kAllTransports, TransportName);

TEST(IPC_Socket, OneNetworkThreadServesTheWholeProcess)
{
    std::vector<std::future<IPC_Network*>> makers;
    for (int i = 0; i < 8; ++i)
        makers.push_back(std::async(std::launch::async, [] {
            IPC_Socket socket;
            return IPC_Network::GetInstance();
        }));
    IPC_Network* first = makers[0].get();
    ASSERT_NE(first, nullptr);
    for (size_t i = 1; i < makers.size(); ++i)
        EXPECT_EQ(makers[i].get(), first);

    int networkThreads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        networkThreads += name == "qor-ipc-net" ? 1 : 0;
    }
    EXPECT_EQ(networkThreads, 1);
}

TEST(IPC_Socket, DomainListenerOwnsItsSocketFile)
{
    qortest::TempDir directory;
    struct stat info{};
    {
        IPC_Socket listener;
        listener.Listen(directory.str(), "auto", false);
        auto descriptor = listener.GetDescriptor();
        ASSERT_TRUE(descriptor);
        EXPECT_TRUE(std::regex_match(descriptor->GetDomainName(), std::regex("[0-9a-f]{32}")));
        const std::string path = descriptor->GetFullName();
        std::string reported;
        listener.GetMyDomainEndpoint(reported);
        EXPECT_EQ(reported, path);

        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        listener.Disconnect();
        EXPECT_FALSE(listener.IsListening());
        EXPECT_NE(::lstat(path.c_str(), &info), 0) << "socket file left behind";
    }

    // A stale socket file is replaced; a file that is not a socket is never deleted.
    const std::string stale = directory.str() + "/stale";
    {
        RawSocket old = RawSocket::ListenDomain(stale);
    }
    ASSERT_EQ(::lstat(stale.c_str(), &info), 0);
    {
        IPC_Socket listener;
        listener.Listen(directory.str(), "stale", false);
        RawSocket client = RawSocket::ConnectDomain(stale);
        EXPECT_TRUE(listener.Accept());
    }
    EXPECT_NE(::lstat(stale.c_str(), &info), 0);

    const std::string regular = directory.str() + "/precious";
    std::ofstream(regular) << "keep me";
    {
        IPC_Socket listener;
        EXPECT_THROW(listener.Listen(directory.str(), "precious", false), std::runtime_error);
    }
    std::ifstream kept(regular);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");
}

TEST(IPC_Socket, DomainListenersStayOutOfDirectoriesWhereOthersCouldReplaceTheSocket)
{
    constexpr uid_t kNobody = 65534;
    const struct
    {
        mode_t mode;
        bool foreignOwner;
        const char* refusal; // empty: listening works
    } cases[] = {
        {0700, false, ""},
        {01777, false, ""},
        {0777, false, "other users may write to it and it has no sticky bit"},
        {0730, false, "other users may write to it and it has no sticky bit"},
        {0700, true, "it belongs to another user (uid 65534)"},
    };
    bool skippedARow = false;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.mode) + (c.foreignOwner ? ", another owner" : ""));
        if (c.foreignOwner && ::geteuid() != 0)
        {
            skippedARow = true;
            continue;
        }
        qortest::TempDir directory;
        ASSERT_EQ(::chmod(directory.str().c_str(), c.mode), 0);
        if (c.foreignOwner)
        {
            ASSERT_EQ(::chown(directory.str().c_str(), kNobody, kNobody), 0);
        }
        IPC_Socket listener;
        try
        {
            listener.Listen(directory.str(), "auto", false);
            EXPECT_STREQ(c.refusal, "");
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), "cannot listen in " + directory.str() + ": " + c.refusal +
                                                 (c.foreignOwner ? ", who could replace the socket file"
                                                                 : ", so they could replace the socket file"));
            EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
        }
    }
    if (skippedARow)
        GTEST_SKIP() << "not root: giving a directory to another user needs it (the row of another owner)";
}

// A socket file that another user listens on, in a directory where others may create files.
TEST(IPC_Socket, ADomainConnectRefusesAPeerOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "not root: changing the user needs it";
    constexpr uid_t kNobody = 65534;
    qortest::TempDir directory;
    ASSERT_EQ(::chmod(directory.str().c_str(), 01777), 0);
    const std::string path = directory / "foreign";
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    // The child of a threaded process makes plain system calls only.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(ready[0]);
        ::close(hold[1]);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(2);
        try
        {
            RawSocket listener = RawSocket::ListenDomain(path);
            (void)!::write(ready[1], "r", 1);
            char byte;
            (void)!::read(hold[0], &byte, 1);
        }
        catch (...)
        {
            ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    IPC_Socket socket;
    try
    {
        socket.Connect(directory.str(), "foreign");
        ADD_FAILURE() << "connected";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()), "IPC_Socket::Connect: refused a peer that does not run under this user, "
                                         "peer=uid 65534, socket=" + path);
    }
    EXPECT_FALSE(socket.IsConnected());

    ::close(hold[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(IPC_Socket, DomainSocketPathsUpTo107BytesWork)
{
    qortest::TempDir directory;
    const size_t room = 107 - directory.str().size() - 1;
    IPC_Socket listener;
    listener.Listen(directory.str(), std::string(room, 'n'), false);
    IPC_Socket client;
    client.Connect(directory.str(), std::string(room, 'n'));
    EXPECT_TRUE(listener.Accept());

    IPC_Socket tooLong;
    try
    {
        tooLong.Listen(directory.str(), std::string(room + 1, 'n'), false);
        ADD_FAILURE() << "listened";
    }
    catch (const boost::system::system_error& e)
    {
        EXPECT_EQ(e.code(), boost::asio::error::name_too_long);
    }
}

TEST(IPC_Socket, TcpListenAddressPolicy)
{
    std::string ip;
    uint16_t port = 0;
    {
        IPC_Socket socket;
        socket.Listen(0, "localhost", false, false, true);
        socket.GetMyEndpoint(ip, port);
        EXPECT_EQ(ip, "::1");
        EXPECT_NE(port, 0);
    }
    {
        // The IPv6 any address is reported as ::1.
        IPC_Socket socket;
        socket.Listen(0, "", false, true, true);
        socket.GetMyEndpoint(ip, port);
        EXPECT_EQ(ip, "::1");
        RawSocket client = RawSocket::ConnectTcp("127.0.0.1", port);
        EXPECT_TRUE(socket.Accept());
    }
    {
        IPC_Socket socket;
        socket.Listen(0, "127.0.0.1", false, false, true);
        socket.GetMyEndpoint(ip, port);
        EXPECT_EQ(ip, "127.0.0.1");
    }
    struct Refusal
    {
        const char* host;
        const char* prefix;
    };
    for (const Refusal& refusal : {Refusal{"10.1.2.3", "cannot bind to remote IP:10.1.2.3, "},
                                   Refusal{"2001:db8::1", "cannot bind to remote IP:2001:db8::1, "},
                                   Refusal{"my-host", "cannot bind listener to invalid hostname: my-host, "}})
    {
        SCOPED_TRACE(refusal.host);
        IPC_Socket socket;
        try
        {
            socket.Listen(0, refusal.host, false, true, true);
            ADD_FAILURE() << "listened";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()).rfind(refusal.prefix, 0), 0u) << e.what();
        }
    }
}

TEST(IPC_Socket, ErrorsOfUnconnectedAndUnreachableSockets)
{
    IPC_Socket socket;
    char buffer[4];
    EXPECT_FALSE(socket.HasActivity());
    EXPECT_FALSE(IPC_Socket::WaitForActivity({&socket}, 50));
    try
    {
        socket.Recv(buffer, sizeof(buffer));
        ADD_FAILURE();
    }
    catch (const IPC_Socket::socket_closed& e)
    {
        EXPECT_STREQ(e.what(), "Socket not connected");
    }
    EXPECT_THROW(socket.Send(buffer, sizeof(buffer)), IPC_Socket::socket_closed);
    EXPECT_THROW(socket.Skip(4), IPC_Socket::socket_closed);
    try
    {
        socket.Accept();
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "socket not listening (socket::accept)");
    }
    std::string ip;
    uint16_t port = 0;
    try
    {
        socket.GetMyEndpoint(ip, port);
        ADD_FAILURE();
    }
    catch (const IPC_Socket::socket_closed& e)
    {
        EXPECT_STREQ(e.what(), " Socket not connected nor listening");
    }
    socket.Disconnect(); // nothing to do, and harmless

    try
    {
        socket.Connect("no-such-host.invalid", 1);
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("IPC_Network::Resolve(hostname=\"no-such-host.invalid\"): ", 0), 0u)
            << e.what();
    }

    // A port nobody listens on: the error names the target.
    uint16_t closedPort = 0;
    {
        RawSocket probe = RawSocket::ListenTcp("127.0.0.1");
        closedPort = probe.Port();
    }
    try
    {
        socket.Connect("127.0.0.1", closedPort);
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("An error has occurred during connection to 127.0.0.1:" +
                                                  std::to_string(closedPort) + ": ",
                                              0),
                  0u)
            << e.what();
    }

    IPC_Socket connected;
    RawSocket server = RawSocket::ListenTcp("127.0.0.1");
    connected.Connect("127.0.0.1", server.Port());
    EXPECT_THROW(connected.Recv(nullptr, 4), IPC_Socket::buffer_is_null);
    EXPECT_THROW(connected.Send(nullptr, 4), IPC_Socket::buffer_is_null);
}

TEST(IPC_Socket, AutoDomainNamesAreFreshUuidsOtherNamesStay)
{
    IPC_Socket socket;
    socket.SetLocalDomainName("/d", "auto");
    const std::string first = socket.GetDescriptor()->GetDomainName();
    socket.SetLocalDomainName("/d", "auto");
    const std::string second = socket.GetDescriptor()->GetDomainName();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << first;
    EXPECT_NE(first, second);
    for (const char* name : {"Auto", "auto2"})
    {
        socket.SetLocalDomainName("/d", name);
        EXPECT_EQ(socket.GetDescriptor()->GetDomainName(), name);
        EXPECT_EQ(socket.GetDescriptor()->str(), std::string("qor.domain:///d/domain/") + name);
    }
}
} // namespace
