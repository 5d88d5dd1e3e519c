// The protocol server's listen mode driven over real sockets, as a registrant and a
// client drive it: the listen server runs on its task for the whole run, and each input
// registers, takes the connect-back and talks on the admin connection. Input: pieces
// separated by a line "--next-piece--":
//   1. the bytes a registrant sends before it shuts its side: "@CALLBACK@" names this
//      run's callback, where the server's connect-back is read by the socket library's
//      proxy (a length that counted the text before that was put in is corrected);
//   2. a connect-back handshake as a server would send it to a proxy, read by
//      IPC_SocketServerProxy (WaitForServer, ReadHandshake);
//   3. the bytes a client sends on its admin connection once it is called back, before
//      it says Goodbye on its request connection.
// Findings besides crashes: a registrant or client that the server does not let go of
// in time, a proxy wait that overruns its limit, and descriptors or threads left behind.
// A callback that is not in the sandbox is not sent: the server would connect to it.

#include "FuzzSupport.h"
#include "IPC_ConnectionDescriptor.h"
#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_ServerProxy.h"
#include "MainListenLoopTask.h"
#include "qormixins/ExternalProtocolServices.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the server may take to let go of a registrant or client that has sent
// everything, and how much a proxy wait may overrun its limit.
constexpr milliseconds kLetGo(3000);
constexpr milliseconds kProxyLimit(300);
constexpr milliseconds kOverrun(1500);

std::string g_listenDirectory;
RefCntPtr<MainListenLoopTask> g_task;
std::unique_ptr<IPC_ServerProxy> g_listenPeer; // the "-s" peer; keeps the listen server's connect-back open
std::shared_ptr<IPC_ConnectionDescriptor> g_listenServer;

int CountEntries(const char* directory)
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory))
        ++count;
    return count;
}

// Waits until `measure` is back to at most `limit`; a finding when it is not within kLetGo.
template <typename Measure>
void RequireBackTo(Measure measure, int limit, const char* what)
{
    const auto deadline = Clock::now() + kLetGo;
    while (measure() > limit) {
        if (Clock::now() > deadline)
            qorfuzz::Finding(std::string(what) + " left behind: " + std::to_string(measure()) + ", were " +
                             std::to_string(limit));
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// A plain socket to a Unix-domain descriptor, written without the library.
class Peer {
public:
    explicit Peer(const IPC_ConnectionDescriptor& descriptor)
    {
        const auto* domain = dynamic_cast<const IPC_DomainSocketConnectionDescriptor*>(&descriptor);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = domain ? domain->GetFullName() : std::string();
        if (path.empty() || path.size() >= sizeof(address.sun_path))
            qorfuzz::Finding("not a sandbox socket: " + descriptor.str());
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int connected = -1;
        if (m_fd >= 0)
            while ((connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address))) != 0 &&
                   errno == EINTR) {
            }
        if (connected != 0 && !(m_fd >= 0 && errno == EISCONN))
            qorfuzz::Finding("cannot connect to " + path + ": " + std::strerror(errno));
    }
    ~Peer() { ::close(m_fd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Sends what the server still takes; a server that closed early is not a fault.
    void Send(std::string_view bytes)
    {
        for (size_t done = 0; done < bytes.size();) {
            if (!Ready(POLLOUT, Clock::now() + kLetGo))
                qorfuzz::Finding("the server takes no more bytes and does not close");
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            done += n > 0 ? size_t(n) : 0;
        }
    }
    void ShutSending() { ::shutdown(m_fd, SHUT_WR); }
    // Reads until the other side closes; a finding when it does not within kLetGo.
    std::string AwaitClose(const char* what)
    {
        std::string received;
        const auto deadline = Clock::now() + kLetGo;
        for (;;) {
            if (!Ready(POLLIN, deadline))
                qorfuzz::Finding(std::string("the server did not close ") + what + " in time");
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return received;
            received.append(buffer, size_t(n));
        }
    }

private:
    // Whether the socket is ready for `events` before `deadline`. A signal is no answer: the
    // fuzzer's own timer interrupts a wait every few seconds.
    bool Ready(short events, Clock::time_point deadline) const
    {
        for (;;) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd entry{m_fd, events, 0};
            const int ready = ::poll(&entry, 1, int(left));
            if (ready == 1)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
    }

    int m_fd = -1;
};

std::string Frame(std::string_view payload)
{
    const std::uint32_t length = std::uint32_t(payload.size());
    std::string bytes(reinterpret_cast<const char*>(&length), 4);
    return bytes.append(payload);
}

// The registration with "@CALLBACK@" and "@ROOT@" put in; a length that counted the text as
// written is made to count it as sent.
std::string Registration(std::string_view piece, const std::string& callback)
{
    std::uint32_t length = 0;
    const bool counted = piece.size() >= 4 && (std::memcpy(&length, piece.data(), 4), length == piece.size() - 4);
    std::string bytes = qorfuzz::WithRoot(piece);
    for (size_t at = bytes.find("@CALLBACK@"); at != std::string::npos; at = bytes.find("@CALLBACK@", at))
        bytes.replace(at, 10, callback), at += callback.size();
    if (counted) {
        length = std::uint32_t(bytes.size() - 4);
        std::memcpy(bytes.data(), &length, 4);
    }
    return bytes;
}

// Whether the server, taking these bytes, could connect to something outside the sandbox.
bool ReachesOutside(const std::string& bytes)
{
    std::uint32_t length = 0;
    if (bytes.size() < 4 || (std::memcpy(&length, bytes.data(), 4), length > bytes.size() - 4))
        return false;
    try {
        return IPC_ConnectionDescriptor::Parse(bytes.substr(4, length))->isTCP();
    } catch (const std::exception&) {
        return false;
    }
}

std::shared_ptr<IPC_ConnectionDescriptor> SandboxEndpoint()
{
    return IPC_ConnectionDescriptor::Parse("qor.domain://" + g_listenDirectory + "/domain/auto");
}

void Register(std::string_view piece, std::string_view admin)
{
    const std::unique_ptr<IPC_ServerProxy> callback = IPC_ServerProxy::MakeProxy(SandboxEndpoint());
    const std::string callbackText = callback->GetProxyDescriptor()->str();
    const std::string bytes = Registration(piece, callbackText);
    if (ReachesOutside(bytes))
        return;
    {
        Peer registrant(*g_listenServer);
        registrant.Send(bytes);
        registrant.ShutSending();
        registrant.AwaitClose("a registrant that sent everything");
    }
    // Whole: the length announces the callback's text, and the text follows, nothing else.
    std::uint32_t announced = 0;
    const bool named = bytes.size() == 4 + callbackText.size() &&
                       (std::memcpy(&announced, bytes.data(), 4), announced == callbackText.size()) &&
                       bytes.compare(4, std::string::npos, callbackText) == 0;
    bool calledBack = false;
    try {
        calledBack = callback->WaitForServer(named ? int(kLetGo.count()) : -1);
    } catch (const std::exception&) {
        qorfuzz::Finding("the server's connect-back handshake does not read");
    }
    if (named && !calledBack)
        qorfuzz::Finding("a whole registration of this run's callback was not called back");
    if (!calledBack)
        return;

    // A client on its three connections: the admin bytes, then Goodbye, and the server
    // lets go of all three.
    const std::shared_ptr<IPC_ConnectionDescriptor> server = callback->GetServerDescriptor();
    Peer data(*server);
    Peer adminPeer(*server);
    Peer request(*server);
    adminPeer.Send(admin);
    adminPeer.ShutSending();
    request.Send(Frame(R"({"op":"Goodbye"})"));
    request.AwaitClose("the request connection after Goodbye");
    adminPeer.AwaitClose("the admin connection after Goodbye");
    data.AwaitClose("the data connection after Goodbye");
}

void Handshake(std::string_view piece)
{
    const std::unique_ptr<IPC_ServerProxy> proxy = IPC_ServerProxy::MakeProxy(SandboxEndpoint());
    Peer server(*proxy->GetProxyDescriptor());
    server.Send(piece);
    server.ShutSending();
    const auto started = Clock::now();
    try {
        proxy->WaitForServer(int(kProxyLimit.count()));
    } catch (const std::exception&) {
        // a handshake that does not read is refused; that is what a proxy does
    }
    if (Clock::now() - started > kProxyLimit + kOverrun)
        qorfuzz::Finding("WaitForServer overran its limit");
}

void StopListenServer()
{
    if (g_task) {
        g_task->Cancel();
        g_task->WaitForCompletion(true, 5000);
    }
    g_listenPeer.reset();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_listenDirectory = qorfuzz::Sandbox::Get().Root() + "/listen";
    std::filesystem::create_directories(g_listenDirectory);
    std::filesystem::permissions(g_listenDirectory, std::filesystem::perms::owner_all);
    ExternalProtocolServices::RegisterWithObjectFactory();

    g_listenPeer = IPC_ServerProxy::MakeProxy(SandboxEndpoint());
    g_task = makeRefCnt<MainListenLoopTask>(TString::fromStdString(g_listenPeer->GetProxyDescriptor()->str()));
    g_task->ScheduleExecution(true);
    if (!g_listenPeer->WaitForServer(10000))
        qorfuzz::Finding("the listen server did not connect back");
    g_listenServer = g_listenPeer->GetServerDescriptor();
    std::atexit(StopListenServer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string_view> pieces = qorfuzz::Split(qorfuzz::AsText(data, size), "\n--next-piece--\n");
    const int descriptors = CountEntries("/proc/self/fd");
    const int threads = CountEntries("/proc/self/task");

    Register(pieces[0], pieces.size() > 2 ? pieces[2] : std::string_view());
    if (pieces.size() > 1)
        Handshake(pieces[1]);

    RequireBackTo([] { return CountEntries("/proc/self/fd"); }, descriptors, "descriptors");
    RequireBackTo([] { return CountEntries("/proc/self/task"); }, threads, "threads");
    return 0;
}
