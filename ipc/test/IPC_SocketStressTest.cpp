// Shutdowns, disconnects and waits from several threads at once, with lock acquisitions delayed at random
// (DelayedLocks.h), many rounds over. Every round's threads must end on their own once its sockets are
// closed: a wait that nobody wakes is a failure. Meant for the sanitizer builds as much as the plain one.
//
// The suite runs a short series; QOR_IPC_STRESS_ROUNDS sets the number of rounds for a long run by hand.

#include "DelayedLocks.h"
#include "IPC_Connection.h"
#include "IPC_ConnectionDescriptor.h"
#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_Server.h"
#include "IPC_Socket.h"
#include "IPC_SocketConnectionDescriptor.h"
#include "IPC_SocketServer.h"
#include "RawSocket.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

int Rounds()
{
    const char* text = std::getenv("QOR_IPC_STRESS_ROUNDS");
    return text && *text ? std::max(1, std::atoi(text)) : 300;
}

// The threads of one round, each running one body until the round's sockets are closed under it.
class Round
{
public:
    explicit Round(int number) : m_number(number) {}
    ~Round() { Join(); }

    void Start(const char* name, std::function<void(std::minstd_rand&)> body)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        const unsigned seed = static_cast<unsigned>(m_number * 16 + m_threads.size() + 1);
        m_threads.emplace_back([body = std::move(body), done, seed] {
            std::minstd_rand random(seed);
            try
            {
                body(random);
            }
            catch (const std::exception&)
            {
                // closed sockets answer with errors; which one depends on the interleaving
            }
            done->store(true);
        });
        m_names.emplace_back(name);
        m_done.push_back(std::move(done));
    }

    // A thread still running after the limit waits for something that will never come. It uses the round's
    // sockets, so the process cannot go on safely: it stops, naming the threads left.
    void Join()
    {
        const auto limit = Clock::now() + std::chrono::seconds(60);
        for (size_t i = 0; i < m_threads.size(); ++i)
        {
            while (!m_done[i]->load() && Clock::now() < limit)
                std::this_thread::sleep_for(milliseconds(1));
            if (!m_done[i]->load())
            {
                std::fprintf(stderr, "round %d: thread \"%s\" did not end\n", m_number, m_names[i].c_str());
                std::abort();
            }
        }
        for (std::thread& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

private:
    int m_number;
    std::vector<std::thread> m_threads;
    std::vector<std::string> m_names;
    std::vector<std::shared_ptr<std::atomic<bool>>> m_done;
};

void Pause(std::minstd_rand& random, int maxMicroseconds)
{
    std::this_thread::sleep_for(microseconds(random() % (maxMicroseconds + 1)));
}

void Listen(IPC_Socket& socket, bool domain, const std::string& directory)
{
    if (domain)
        socket.Listen(directory, "auto", false);
    else
        socket.Listen(0, "127.0.0.1", false, false, true);
}

void ConnectTo(IPC_Socket& client, IPC_Socket& listener, bool domain)
{
    if (domain)
        return client.Connect(listener.GetDescriptor()->GetDirectoryName(), listener.GetDescriptor()->GetDomainName());
    std::string ip;
    uint16_t port = 0;
    listener.GetMyEndpoint(ip, port);
    client.Connect(ip.c_str(), port);
}

// A listener and one connection through it: waits with and without limit, a receive, accepts and a peer,
// while another thread disconnects the connection and the listener.
void SocketRound(int number, bool domain, const std::string& directory)
{
    IPC_Socket listener;
    Listen(listener, domain, directory);
    IPC_Socket client;
    ConnectTo(client, listener, domain);
    std::unique_ptr<IPC_Socket> server = listener.Accept();

    Round round(number);
    round.Start("wait without limit, then receive", [&](std::minstd_rand&) {
        char buffer[64];
        while (server->IsConnected())
            if (IPC_Socket::WaitForActivity({server.get()}, 0))
                server->Recv(buffer, sizeof(buffer));
    });
    round.Start("short waits on every socket", [&](std::minstd_rand& random) {
        while (server->IsConnected() || listener.IsListening())
            IPC_Socket::WaitForActivity({server.get(), &listener, &client}, 1 + static_cast<int>(random() % 3));
    });
    round.Start("wait without limit on the listener", [&](std::minstd_rand&) {
        while (listener.IsListening())
            IPC_Socket::WaitForActivity({&listener}, 0);
    });
    round.Start("accept", [&](std::minstd_rand&) {
        for (;;)
            listener.Accept();
    });
    round.Start("peer", [&](std::minstd_rand& random) {
        for (int i = 0; i < 4; ++i)
        {
            client.Send("abc", 3);
            Pause(random, 300);
        }
        IPC_Socket extra;
        ConnectTo(extra, listener, domain);
        if (random() % 2)
            client.Disconnect();
    });
    round.Start("disconnect", [&](std::minstd_rand& random) {
        Pause(random, 1500);
        const bool listenerFirst = random() % 2;
        if (listenerFirst)
            listener.Disconnect();
        server->Disconnect();
        if (!listenerFirst)
            listener.Disconnect();
    });
    round.Join();
}

// A server that connected back, with accepts, clients, a connection waited on without limit, a client that
// may go away, and a shutdown from another thread.
void ServerRound(int number, bool domain, const std::string& directory)
{
    IPC_Socket callbackListener;
    Listen(callbackListener, domain, directory);
    std::string callbackText;
    if (domain)
        callbackText = callbackListener.GetDescriptor()->str();
    else
    {
        std::string ip;
        uint16_t port = 0;
        callbackListener.GetMyEndpoint(ip, port);
        callbackText = "qor.tcp://" + ip + ":" + std::to_string(port);
    }
    const std::string listenText =
        domain ? "qor.domain://" + directory + "/domain/auto" : std::string("qor.tcp://127.0.0.1:auto");
    std::unique_ptr<IPC_Server> server = IPC_Server::MakeServer(IPC_ConnectionDescriptor::Parse(listenText), false,
                                                                false, IPC_ConnectionDescriptor::Parse(callbackText),
                                                                nullptr);
    static_cast<IPC_SocketServer&>(*server).SetAcceptLimitAfterFailedWait(milliseconds(20));
    std::unique_ptr<IPC_Socket> back = callbackListener.Accept();
    const auto descriptor = server->GetDescriptor();
    std::unique_ptr<IPC_Connection> client = IPC_Connection::MakeConnection(descriptor);
    server->WaitForConnection();
    std::unique_ptr<IPC_Connection> connection = server->Accept();

    Round round(number);
    round.Start("wait for connections and accept", [&](std::minstd_rand& random) {
        while (server->WaitForConnection())
            server->Accept()->IsReadPending(static_cast<int>(random() % 3));
        server->Accept(); // after a failed wait: bounded
    });
    round.Start("clients", [&](std::minstd_rand& random) {
        for (int i = 0; i < 3; ++i)
        {
            IPC_Connection::MakeConnection(descriptor);
            Pause(random, 400);
        }
    });
    round.Start("connection waited on without limit", [&](std::minstd_rand&) {
        char byte = 0;
        while (connection->IsReadPending(0))
            connection->Read(&byte, 1);
    });
    round.Start("client that writes and may go away", [&](std::minstd_rand& random) {
        client->Write("x", 1);
        Pause(random, 600);
        if (random() % 2)
            back->Disconnect();
        if (random() % 2)
            client->Disconnect();
    });
    round.Start("shutdown", [&](std::minstd_rand& random) {
        Pause(random, 1500);
        server->Shutdown();
        connection->Disconnect();
    });
    round.Join();
}

// A server connecting back to a peer that never takes the connection, shut down from another thread before,
// during or after its connect (or given a limit of a few milliseconds); and a server whose wait watches an
// accepted connection while peers connect and go away before they are accepted, until it is shut down.
void ConnectBackRound(int number, bool domain, const std::string& directory, const std::string& callbackText)
{
    const std::string listenText =
        domain ? "qor.domain://" + directory + "/domain/auto" : std::string("qor.tcp://127.0.0.1:auto");
    IPC_ServerOptions options;
    options.deferConnectBack = true;
    options.oneClient = true;
    options.endWhenCallbackCloses = true;
    options.connectBackLimit = milliseconds(number % 3 == 0 ? 2 : 0);
    std::unique_ptr<IPC_Server> connecting = IPC_Server::MakeServer(
        IPC_ConnectionDescriptor::Parse(listenText), false, false, IPC_ConnectionDescriptor::Parse(callbackText),
        nullptr, options);
    std::unique_ptr<IPC_Server> server =
        IPC_Server::MakeServer(IPC_ConnectionDescriptor::Parse(listenText), false, false, nullptr, nullptr);
    const auto descriptor = server->GetDescriptor();
    std::unique_ptr<IPC_Connection> client = IPC_Connection::MakeConnection(descriptor);
    server->WaitForConnection();
    std::unique_ptr<IPC_Connection> connection = server->Accept();

    Round round(number);
    round.Start("connect back", [&](std::minstd_rand&) { connecting->ConnectBack(); });
    round.Start("shutdown the connecting server", [&](std::minstd_rand& random) {
        Pause(random, 1500);
        connecting->Shutdown();
    });
    round.Start("wait watching a connection, and accept", [&](std::minstd_rand& random) {
        char byte = 0;
        for (;;)
        {
            switch (server->WaitForActivity({connection.get()}, 1 + static_cast<int>(random() % 3)))
            {
            case IPC_Server::Activity::Connection:
                server->Accept();
                break;
            case IPC_Server::Activity::Watched:
                connection->Read(&byte, 1);
                break;
            case IPC_Server::Activity::TimedOut:
                break;
            case IPC_Server::Activity::Ended:
                return;
            }
        }
    });
    round.Start("peers that go before they are accepted", [&](std::minstd_rand& random) {
        for (int i = 0; i < 3; ++i)
        {
            RawSocket peer = domain ? RawSocket::ConnectDomain(
                                          std::dynamic_pointer_cast<IPC_DomainSocketConnectionDescriptor>(descriptor)
                                              ->GetFullName())
                                    : RawSocket::ConnectTcp("127.0.0.1", std::dynamic_pointer_cast<
                                                                             IPC_SocketConnectionDescriptor>(descriptor)
                                                                             ->GetPort());
            if (random() % 2)
                peer.Reset();
            client->Write("x", 1);
            Pause(random, 300);
        }
    });
    round.Start("shutdown", [&](std::minstd_rand& random) {
        Pause(random, 1500);
        server->Shutdown();
        connection->Disconnect();
    });
    round.Join();
}

TEST(IPC_SocketStress, ShutdownsDisconnectsAndWaitsFromSeveralThreads)
{
    qortest::TempDir directory;
    const int rounds = Rounds();
    // Peers that never take a connection, for every connect-back round.
    const FullListener fullTcp = FullListener::Tcp("127.0.0.1");
    const FullListener fullDomain = FullListener::Domain(directory / "full");
    const std::string fullTcpText = "qor.tcp://127.0.0.1:" + std::to_string(fullTcp.listener.Port());
    const std::string fullDomainText = "qor.domain://" + directory.str() + "/domain/full";
    DelayedLocks::SetEnabled(true);
    const auto start = Clock::now();
    for (int number = 0; number < rounds; ++number)
    {
        const bool domain = number % 2 == 1;
        if (number % 6 < 2)
            SocketRound(number, domain, directory.str());
        else if (number % 6 < 4)
            ServerRound(number, domain, directory.str());
        else
            ConnectBackRound(number, domain, directory.str(), domain ? fullDomainText : fullTcpText);
    }
    DelayedLocks::SetEnabled(false);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d rounds in %.1f s; %llu lock acquisitions delayed\n", rounds, seconds,
                static_cast<unsigned long long>(DelayedLocks::DelayedCount()));
    EXPECT_GT(DelayedLocks::DelayedCount(), 0u) << "the lock wrapper is not linked in";
}
} // namespace
