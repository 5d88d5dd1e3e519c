// Round-trip time of a small message and throughput of 1 MiB messages through IPC_Connection over a
// Unix-domain socket, each against plain blocking Unix sockets doing the same work in the same run.
//
// Usage: ipc_connection_bench [round trips] [bulk messages]

#include "IPC_Connection.h"
#include "IPC_ConnectionDescriptor.h"
#include "IPC_Server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr size_t kSmall = 64;
constexpr size_t kBulk = 1 << 20;
// Odd, so the median is a run that was really measured: with 7 values it is the fourth smallest.
constexpr int kRepeats = 7;

// The two ends of one stream: what the benchmark's client and peer threads call.
struct Stream
{
    // Both calls move exactly the given length or throw in the plain link; the benchmark loops
    // count on that and never look at a byte count.
    std::function<void(const char*, size_t)> write;
    std::function<void(char*, size_t)> read;
};

// The functions own or borrow what they capture, so a Link can be returned by value. Nothing
// closes the plain descriptors on destruction: close has to be called once, after the run's
// threads are joined.
struct Link
{
    Stream client;
    Stream peer;
    std::function<void()> close;
};

// A stream socket may take fewer bytes than offered, so the loop moves on by what was accepted
// until nothing is left. A length of zero makes no system call.
void WriteAllFd(int fd, const char* data, size_t length)
{
    while (length > 0)
    {
        const ssize_t n = ::write(fd, data, length);
        if (n <= 0)
            throw std::runtime_error("write failed");
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// One message can arrive in several pieces, above all at 1 MiB, so this reads until the buffer is
// full. A return of 0 means the other end closed, which is an error here because more bytes are
// still due.
void ReadAllFd(int fd, char* buffer, size_t length)
{
    while (length > 0)
    {
        const ssize_t n = ::read(fd, buffer, length);
        if (n <= 0)
            throw std::runtime_error("read failed");
        buffer += n;
        length -= static_cast<size_t>(n);
    }
}

Link PlainLink()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    // Copied out of the array because the lambdas outlive this function.
    const int a = fds[0];
    const int b = fds[1];
    return Link{{[a](const char* d, size_t n) { WriteAllFd(a, d, n); }, [a](char* d, size_t n) { ReadAllFd(a, d, n); }},
                {[b](const char* d, size_t n) { WriteAllFd(b, d, n); }, [b](char* d, size_t n) { ReadAllFd(b, d, n); }},
                [a, b] {
                    ::close(a);
                    ::close(b);
                }};
}

Link IpcLink(const std::string& directory)
{
    std::shared_ptr<IPC_Server> server = IPC_Server::MakeServer(
        IPC_ConnectionDescriptor::Parse("qor.domain://" + directory + "/domain/auto"), false, false, nullptr, nullptr);
    // The client connects to the descriptor the server reports, not to the text parsed above, and
    // does so before this same thread waits for and accepts the connection.
    std::shared_ptr<IPC_Connection> client = IPC_Connection::MakeConnection(server->GetDescriptor());
    if (!server->WaitForConnection())
        throw std::runtime_error("no connection");
    std::shared_ptr<IPC_Connection> peer = server->Accept();
    // The captured shared pointers keep the server and both connections alive for as long as the
    // Link exists.
    return Link{{[client](const char* d, size_t n) { client->Write(d, n); },
                 [client](char* d, size_t n) { client->Read(d, n); }},
                {[peer](const char* d, size_t n) { peer->Write(d, n); }, [peer](char* d, size_t n) { peer->Read(d, n); }},
                [server, client, peer] {
                    client->Disconnect();
                    peer->Disconnect();
                    server->Shutdown();
                }};
}

// Microseconds per round trip of a small message, the peer echoing it.
double RoundTrip(const Link& link, int trips)
{
    // Both threads must count the same number of trips: with one fewer here, the client's last
    // read would wait for an echo that never comes.
    std::thread echo([&] {
        char buffer[kSmall];
        for (int i = 0; i < trips; ++i)
        {
            link.peer.read(buffer, kSmall);
            link.peer.write(buffer, kSmall);
        }
    });
    char message[kSmall] = {};
    const auto start = Clock::now();
    for (int i = 0; i < trips; ++i)
    {
        message[0] = static_cast<char>(i);
        link.client.write(message, kSmall);
        link.client.read(message, kSmall);
    }
    // The clock stops once the last echo is in, so joining the thread is not timed. As an example,
    // 0.2 s for 20000 trips gives 10 us per trip.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    echo.join();
    return seconds * 1e6 / trips;
}

// MiB per second of 1 MiB messages from the client to the peer.
double Bulk(const Link& link, int messages)
{
    std::thread sink([&] {
        std::vector<char> buffer(kBulk);
        for (int i = 0; i < messages; ++i)
            link.peer.read(buffer.data(), kBulk);
        // The client's writes can return while data still sits in socket buffers. This one byte
        // back tells it that every message was read, so the timing covers delivery and not just
        // queueing.
        char done = 1;
        link.peer.write(&done, 1);
    });
    std::vector<char> message(kBulk, 'b');
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i)
        link.client.write(message.data(), kBulk);
    char done = 0;
    link.client.read(&done, 1);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sink.join();
    // Each message is 1 MiB, so messages per second is already MiB per second: 512 in 0.25 s gives
    // 2048.
    return messages / seconds;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Alternates the two links so that both see the same machine state; returns the medians.
std::pair<double, double> Measure(const std::function<double(const Link&)>& run, const std::string& directory)
{
    std::vector<double> plain;
    std::vector<double> ipc;
    for (int repeat = 0; repeat < kRepeats; ++repeat)
    {
        Link a = PlainLink();
        plain.push_back(run(a));
        a.close();
        Link b = IpcLink(directory);
        ipc.push_back(run(b));
        b.close();
    }
    return {Median(plain), Median(ipc)};
}
} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 in atoi and is raised to 1, which keeps the divisions by
    // the count and by the elapsed time meaningful.
    const int trips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    const int messages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 512;

    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, hence the writable string.
    std::string directory = std::string(base && *base ? base : "/tmp") + "/qoripc-bench-XXXXXX";
    if (!::mkdtemp(directory.data()))
    {
        std::perror("mkdtemp");
        return 1;
    }

    // A failure is only recorded here, so that the directory is removed on that path too.
    int status = 0;
    try
    {
        std::printf("IPC_Connection over a Unix-domain socket against plain blocking Unix sockets, median of %d runs\n",
                    kRepeats);
        std::printf("round trip of %zu bytes, %d trips ...\n", kSmall, trips);
        std::fflush(stdout);
        // These are times, so a lower ratio is better; the bulk figures below are rates, where
        // higher is better.
        const auto [plainTrip, ipcTrip] = Measure([&](const Link& link) { return RoundTrip(link, trips); }, directory);
        std::printf("  plain %8.2f us   IPC_Connection %8.2f us   ratio %.2fx (goal <= 2x)\n", plainTrip, ipcTrip,
                    ipcTrip / plainTrip);

        std::printf("bulk of 1 MiB messages, %d messages ...\n", messages);
        std::fflush(stdout);
        const auto [plainBulk, ipcBulk] = Measure([&](const Link& link) { return Bulk(link, messages); }, directory);
        std::printf("  plain %8.0f MiB/s   IPC_Connection %8.0f MiB/s   ratio %.2f (goal >= 0.5)\n", plainBulk, ipcBulk,
                    ipcBulk / plainBulk);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return status;
}
