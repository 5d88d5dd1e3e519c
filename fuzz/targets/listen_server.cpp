// The protocol server's listen mode driven over real sockets, as a registrant and a
// client drive it: two listen servers run on their tasks for the whole run, one on a
// Unix-domain socket and one on loopback TCP, and each input registers with one of
// them, takes the connect-back and talks on the admin connection. Input: pieces
// separated by a line "--next-piece--":
//   1. the bytes a registrant sends before it shuts its side: "@CALLBACK@" names this
//      run's callback, where the server's connect-back is read by the socket library's
//      proxy (a length that counted the text before that was put in is corrected);
//   2. a connect-back handshake as a server would send it to a proxy, read by
//      IPC_SocketServerProxy (WaitForServer, ReadHandshake);
//   3. the bytes a client sends on its admin connection once it is called back, before
//      it says Goodbye on its request connection;
//   4. how the run's connections end: a first byte that chooses the listen server (even:
//      Unix domain, odd: TCP), then pairs of bytes, each naming a connection and when and
//      how it ends early (see Disruptions): a registrant cut after some of its bytes, a
//      client's connect-back closed after some of its connections, a client connection
//      reset, half-closed or closed as soon as it is made or once it has sent its bytes;
//      each after a pause of up to 0.6 ms, so that it lands at any step of the server's;
//   5. another user's connections (TCP only), pairs of bytes: how one ends (code % 3:
//      reset, half-closed, closed) and when and where it is made (at % 4: before the
//      client's data, admin or request connection, to that client's server, or before the
//      registration, to the listen server), then ended after a pause of up to 0.6 ms. The
//      user is played through the socket tables' seam (IPC_PeerCredentials::SetListedOwner):
//      a connection from a port of kStrangerPorts is listed as kStranger's;
//   6. as 5, connections whose user the socket tables cannot be asked about: the seam throws
//      for a connection from a port of kUnaskablePorts, so that taking it fails otherwise than
//      by a closed connection.
// Findings besides crashes: a registrant or client that the server does not let go of
// in time, a listen server that stops listening, a proxy wait that overruns its limit,
// a client that another user's connections keep from being served, and descriptors or
// threads left behind. A callback that is not this run's is not sent over TCP, nor one
// outside the sandbox: the server would connect to it.

#include "FuzzSupport.h"
#include "IPC_ConnectionDescriptor.h"
#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_PeerCredentials.h"
#include "IPC_ServerProxy.h"
#include "IPC_SocketConnectionDescriptor.h"
#include "MainListenLoopTask.h"
#include "qormixins/ExternalProtocolServices.h"

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the server may take to let go of a registrant or client that has sent
// everything, and how much a proxy wait may overrun its limit.
constexpr milliseconds kLetGo(3000);
constexpr milliseconds kProxyLimit(300);
constexpr milliseconds kOverrun(1500);

// One listen server: its task, the "-s" peer that keeps the listen server's connect-back
// open, and where registrants connect.
struct ListenServer {
    std::shared_ptr<IPC_ConnectionDescriptor> proxyPlace; // where the run's proxies listen
    RefCntPtr<MainListenLoopTask> task;
    std::unique_ptr<IPC_ServerProxy> peer;
    std::shared_ptr<IPC_ConnectionDescriptor> registrants;
};

std::array<ListenServer, 2> g_servers; // Unix domain, TCP

// Another user, as the socket tables list the sockets bound to these ports, which lie outside the range the
// system hands out to connections of its own choosing; and sockets whose owner the tables cannot tell.
constexpr std::uint16_t kStrangerPortsBegin = 20000;
constexpr std::uint16_t kStrangerPortsEnd = 28000;
constexpr std::uint16_t kUnaskablePortsBegin = kStrangerPortsEnd;
constexpr std::uint16_t kUnaskablePortsEnd = 30000;
const uid_t kStranger = ::geteuid() == 65534 ? 65533 : 65534;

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

// How a connection ends early.
enum class Ending { Reset, HalfClose, Close };

// The early ends the fourth piece asks for, one at most per connection.
class Disruptions {
public:
    enum Role { Registrant, Callback, Data, Admin, Request, kRoles };
    struct Early {
        Ending ending;
        std::uint8_t at; // Registrant: after this many bytes; Callback: after this many connections
                         // (mod 4); a client connection: even as soon as it is made, odd once it
                         // has sent its bytes
        // Also when, in time: a pause of up to 0.6 ms first, so that the end lands anywhere in the
        // server's taking of the connection.
        std::chrono::microseconds Pause() const { return std::chrono::microseconds(at / 16 * 40); }
    };

    explicit Disruptions(std::string_view piece)
    {
        m_tcp = !piece.empty() && (std::uint8_t(piece[0]) & 1) != 0;
        for (size_t i = 1; i + 1 < piece.size(); i += 2) {
            const auto code = std::uint8_t(piece[i]);
            std::optional<Early>& slot = m_early[code % kRoles];
            if (!slot)
                slot = Early{Ending(code / kRoles % 3), std::uint8_t(piece[i + 1])};
        }
    }

    bool Tcp() const { return m_tcp; }
    const std::optional<Early>& Of(Role role) const { return m_early[role]; }
    bool Any() const
    {
        for (const auto& early : m_early)
            if (early)
                return true;
        return false;
    }

private:
    bool m_tcp = false;
    std::array<std::optional<Early>, kRoles> m_early;
};

// A plain socket to a descriptor of this run, written without the library.
class Peer {
public:
    // With `mayBeRefused` a connect that fails is no finding (the server may have stopped
    // listening, for a client whose connections ended early): the peer is then not connected.
    // With a `fromPort`, the connection is made from that port of the loopback address, or not
    // at all when the port is taken.
    explicit Peer(const IPC_ConnectionDescriptor& descriptor, bool mayBeRefused = false, std::uint16_t fromPort = 0)
    {
        sockaddr_storage address{};
        socklen_t size = 0;
        if (const auto* domain = dynamic_cast<const IPC_DomainSocketConnectionDescriptor*>(&descriptor)) {
            auto& local = reinterpret_cast<sockaddr_un&>(address);
            const std::string path = domain->GetFullName();
            if (path.size() >= sizeof(local.sun_path))
                qorfuzz::Finding("not a sandbox socket: " + descriptor.str());
            local.sun_family = AF_UNIX;
            std::memcpy(local.sun_path, path.c_str(), path.size() + 1);
            size = sizeof(local);
        } else if (const auto* tcp = dynamic_cast<const IPC_SocketConnectionDescriptor*>(&descriptor)) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            if (::inet_pton(AF_INET6, tcp->GetHostName().c_str(), &v6.sin6_addr) == 1) {
                v6.sin6_family = AF_INET6;
                v6.sin6_port = htons(tcp->GetPort());
                size = sizeof(v6);
            } else if (::inet_pton(AF_INET, tcp->GetHostName().c_str(), &v4.sin_addr) == 1) {
                v4.sin_family = AF_INET;
                v4.sin_port = htons(tcp->GetPort());
                size = sizeof(v4);
            }
        }
        if (size == 0)
            qorfuzz::Finding("not a descriptor of this run: " + descriptor.str());
        m_fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 && fromPort != 0 && !BindTo(address, fromPort)) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        int connected = -1;
        if (m_fd >= 0)
            while ((connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), size)) != 0 && errno == EINTR) {
            }
        if (connected == 0 || (m_fd >= 0 && errno == EISCONN))
            return;
        if (!mayBeRefused)
            qorfuzz::Finding("cannot connect to " + descriptor.str() + ": " + std::strerror(errno));
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool Connected() const { return m_fd >= 0; }
    ~Peer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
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
    // Ends the connection early, after its pause; afterwards only a half-closed one can still
    // be read.
    void End(const Disruptions::Early& early)
    {
        std::this_thread::sleep_for(early.Pause());
        End(early.ending);
    }
    void End(Ending ending)
    {
        if (ending == Ending::HalfClose) {
            ShutSending();
            return;
        }
        if (ending == Ending::Reset) {
            const linger abortive{1, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        }
        ::close(m_fd);
        m_fd = -1;
    }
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
    // Binds to port of the loopback address of the family of `to`.
    bool BindTo(const sockaddr_storage& to, std::uint16_t port)
    {
        const int reuse = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
        sockaddr_storage local{};
        local.ss_family = to.ss_family;
        if (to.ss_family == AF_INET6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
            v6.sin6_addr = in6addr_loopback;
            v6.sin6_port = htons(port);
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(local);
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4.sin_port = htons(port);
        }
        const socklen_t size = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        return ::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), size) == 0;
    }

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

// Another user's connections (the fifth piece) and connections whose user cannot be asked about (the sixth):
// each made to the place its moment names and ended, as an Early says, at once or after its pause. Half-closed
// ones stay open until the input is done.
class Strangers {
public:
    enum Moment { BeforeData, BeforeAdmin, BeforeRequest, BeforeRegistration };

    Strangers(std::string_view strangers, std::string_view unaskable, bool tcp)
    {
        if (!tcp)
            return; // the user of a Unix-domain peer is the kernel's answer, which no seam changes
        Read(strangers, false);
        Read(unaskable, true);
    }

    bool Any() const { return !m_early.empty(); }

    void Play(Moment moment, const IPC_ConnectionDescriptor& place)
    {
        for (const auto& [early, unaskable] : m_early) {
            if (early.at % 4 != moment)
                continue;
            std::unique_ptr<Peer> peer = Connect(place, unaskable);
            if (!peer)
                continue;
            peer->End(early);
            if (early.ending == Ending::HalfClose)
                m_held.push_back(std::move(peer));
        }
    }

private:
    void Read(std::string_view piece, bool unaskable)
    {
        for (size_t i = 0; i + 1 < piece.size() && m_early.size() < 8; i += 2)
            m_early.emplace_back(Disruptions::Early{Ending(std::uint8_t(piece[i]) % 3), std::uint8_t(piece[i + 1])},
                                 unaskable);
    }

    // A connection from a port of kStrangerPorts (or kUnaskablePorts); none when no port of them is free.
    static std::unique_ptr<Peer> Connect(const IPC_ConnectionDescriptor& place, bool unaskable)
    {
        static std::uint16_t next[2] = {kStrangerPortsBegin, kUnaskablePortsBegin};
        const std::uint16_t begin = unaskable ? kUnaskablePortsBegin : kStrangerPortsBegin;
        const std::uint16_t end = unaskable ? kUnaskablePortsEnd : kStrangerPortsEnd;
        std::uint16_t& port = next[unaskable ? 1 : 0];
        for (int tries = 0; tries < 64; ++tries) {
            const std::uint16_t from = port;
            port = port + 1 == end ? begin : std::uint16_t(port + 1);
            auto peer = std::make_unique<Peer>(place, true, from);
            if (peer->Connected())
                return peer;
        }
        return nullptr;
    }

    std::vector<std::pair<Disruptions::Early, bool>> m_early; // and whether its user cannot be asked about
    std::vector<std::unique_ptr<Peer>> m_held;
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

// Whether the server, taking these bytes, could connect to something that is not this
// run's: a TCP callback other than the run's own.
bool ReachesOutside(const std::string& bytes, const std::string& callback)
{
    std::uint32_t length = 0;
    if (bytes.size() < 4 || (std::memcpy(&length, bytes.data(), 4), length > bytes.size() - 4))
        return false;
    try {
        return IPC_ConnectionDescriptor::Parse(bytes.substr(4, length))->isTCP() && bytes.substr(4, length) != callback;
    } catch (const std::exception&) {
        return false;
    }
}

void Register(const ListenServer& server, std::string_view piece, std::string_view admin, const Disruptions& early,
              Strangers& strangers)
{
    const std::unique_ptr<IPC_ServerProxy> callback = IPC_ServerProxy::MakeProxy(server.proxyPlace);
    const std::string callbackText = callback->GetProxyDescriptor()->str();
    const std::string bytes = Registration(piece, callbackText);
    if (ReachesOutside(bytes, callbackText))
        return;
    const auto& cut = early.Of(Disruptions::Registrant);
    const size_t sent = cut ? std::min<size_t>(cut->at, bytes.size()) : bytes.size();
    strangers.Play(Strangers::BeforeRegistration, *server.registrants);
    {
        Peer registrant(*server.registrants);
        registrant.Send(std::string_view(bytes).substr(0, sent));
        if (cut)
            registrant.End(*cut);
        else
            registrant.ShutSending();
        if (!cut || cut->ending == Ending::HalfClose)
            registrant.AwaitClose("a registrant that sent everything");
    }
    // Whole: the length announces the callback's text, and the text follows, nothing else,
    // from a registrant still there to be told apart by its user (a TCP peer that closed its
    // socket is in no process's hands, and may be anyone's).
    std::uint32_t announced = 0;
    const bool named = bytes.size() == 4 + callbackText.size() &&
                       (std::memcpy(&announced, bytes.data(), 4), announced == callbackText.size()) &&
                       bytes.compare(4, std::string::npos, callbackText) == 0 && sent == bytes.size() &&
                       (!cut || cut->ending == Ending::HalfClose);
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
    // lets go of all three. A client whose connections end early is let go as well: the
    // measures after the input tell.
    const std::shared_ptr<IPC_ConnectionDescriptor> place = callback->GetServerDescriptor();
    const auto& gone = early.Of(Disruptions::Callback);
    std::array<std::unique_ptr<Peer>, 3> pipes; // data, admin, request
    for (size_t i = 0; i < pipes.size(); ++i) {
        if (gone && gone->at % 4 == i) {
            std::this_thread::sleep_for(gone->Pause());
            callback->Close();
            return;
        }
        strangers.Play(Strangers::Moment(i), *place);
        pipes[i] = std::make_unique<Peer>(*place, early.Any());
        if (!pipes[i]->Connected())
            return; // the server has let go of the client already
        if (const auto& end = early.Of(Disruptions::Role(Disruptions::Data + i)); end && end->at % 2 == 0)
            pipes[i]->End(*end);
    }
    // Against another user's connections the client only says Goodbye, whose answer tells that
    // it was served.
    const auto& adminEnd = early.Of(Disruptions::Admin);
    if (!strangers.Any() && (!adminEnd || adminEnd->ending == Ending::HalfClose)) {
        pipes[1]->Send(admin);
        pipes[1]->ShutSending();
    }
    for (size_t i = 0; i < pipes.size(); ++i)
        if (const auto& end = early.Of(Disruptions::Role(Disruptions::Data + i)); end && end->at % 2 == 1)
            pipes[i]->End(*end);
    if (early.Any())
        return;
    pipes[2]->Send(Frame(R"({"op":"Goodbye"})"));
    const std::string answer = pipes[2]->AwaitClose("the request connection after Goodbye");
    if (strangers.Any() && answer.find(R"("ok":true)") == std::string::npos)
        qorfuzz::Finding("another user's connections kept a client from being served");
    pipes[1]->AwaitClose("the admin connection after Goodbye");
    pipes[0]->AwaitClose("the data connection after Goodbye");
}

void Handshake(const ListenServer& server, std::string_view piece)
{
    const std::unique_ptr<IPC_ServerProxy> proxy = IPC_ServerProxy::MakeProxy(server.proxyPlace);
    Peer peer(*proxy->GetProxyDescriptor());
    peer.Send(piece);
    peer.ShutSending();
    const auto started = Clock::now();
    try {
        proxy->WaitForServer(int(kProxyLimit.count()));
    } catch (const std::exception&) {
        // a handshake that does not read is refused; that is what a proxy does
    }
    if (Clock::now() - started > kProxyLimit + kOverrun)
        qorfuzz::Finding("WaitForServer overran its limit");
}

// No input may end listen mode: neither server's task finishes while the run goes on.
void RequireListening()
{
    for (const ListenServer& server : g_servers) {
        if (const std::optional<TString> failure = server.task->Failure())
            qorfuzz::Finding("listen mode ended for a failure: " + failure->toStdString());
        if (server.task->IsFinished())
            qorfuzz::Finding("listen mode ended at " + server.peer->GetProxyDescriptor()->str());
    }
}

void StopListenServers()
{
    for (ListenServer& server : g_servers) {
        if (server.task) {
            server.task->Cancel();
            server.task->WaitForCompletion(true, 5000);
        }
        server.peer.reset();
    }
}

void StartListenServer(ListenServer& server, const std::string& place)
{
    server.proxyPlace = IPC_ConnectionDescriptor::Parse(place);
    server.peer = IPC_ServerProxy::MakeProxy(server.proxyPlace);
    server.task = makeRefCnt<MainListenLoopTask>(TString::fromStdString(server.peer->GetProxyDescriptor()->str()));
    server.task->ScheduleExecution(true);
    if (!server.peer->WaitForServer(10000))
        qorfuzz::Finding("the listen server did not connect back to " + place);
    server.registrants = server.peer->GetServerDescriptor();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string listenDirectory = qorfuzz::Sandbox::Get().Root() + "/listen";
    std::filesystem::create_directories(listenDirectory);
    std::filesystem::permissions(listenDirectory, std::filesystem::perms::owner_all);
    ExternalProtocolServices::RegisterWithObjectFactory();
    IPC_PeerCredentials::SetListedOwner([](std::uint16_t port, uid_t listed) {
        if (port >= kUnaskablePortsBegin && port < kUnaskablePortsEnd)
            throw std::runtime_error("the socket tables cannot be read");
        return port >= kStrangerPortsBegin && port < kStrangerPortsEnd ? kStranger : listed;
    });

    StartListenServer(g_servers[0], "qor.domain://" + listenDirectory + "/domain/auto");
    StartListenServer(g_servers[1], "qor.tcp://127.0.0.1:auto");
    std::atexit(StopListenServers);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string_view> pieces = qorfuzz::Split(qorfuzz::AsText(data, size), "\n--next-piece--\n");
    const Disruptions early(pieces.size() > 3 ? pieces[3] : std::string_view());
    const ListenServer& server = g_servers[early.Tcp() ? 1 : 0];
    const int descriptors = CountEntries("/proc/self/fd");
    const int threads = CountEntries("/proc/self/task");

    {
        Strangers strangers(pieces.size() > 4 ? pieces[4] : std::string_view(),
                            pieces.size() > 5 ? pieces[5] : std::string_view(), early.Tcp());
        Register(server, pieces[0], pieces.size() > 2 ? pieces[2] : std::string_view(), early, strangers);
    }
    if (pieces.size() > 1)
        Handshake(server, pieces[1]);

    RequireBackTo([] { return CountEntries("/proc/self/fd"); }, descriptors, "descriptors");
    RequireBackTo([] { return CountEntries("/proc/self/task"); }, threads, "threads");
    RequireListening();
    return 0;
}
