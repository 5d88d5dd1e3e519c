#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// A plain blocking POSIX socket, written without the library, to play the other side in tests. Every wait
// it offers is bounded.
class RawSocket
{
public:
    explicit RawSocket(int fd = -1) : m_fd(fd) {}
    ~RawSocket() { Close(); }
    RawSocket(RawSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    RawSocket& operator=(RawSocket&& other) noexcept
    {
        if (this != &other)
        {
            Close();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }

    // Listens on a loopback address ("127.0.0.1" or "::1") with a system-chosen port.
    static RawSocket ListenTcp(const std::string& address, int backlog = 16)
    {
        const bool v6 = address.find(':') != std::string::npos;
        RawSocket socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
        sockaddr_storage storage{};
        socklen_t size = Fill(address, 0, storage);
        socket.Check(::bind(socket.m_fd, reinterpret_cast<sockaddr*>(&storage), size), "bind");
        socket.Check(::listen(socket.m_fd, backlog), "listen");
        return socket;
    }

    static RawSocket ListenDomain(const std::string& path, int backlog = 16)
    {
        RawSocket socket(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address = DomainAddress(path);
        socket.Check(::bind(socket.m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), "bind");
        socket.Check(::listen(socket.m_fd, backlog), "listen");
        return socket;
    }

    static RawSocket ConnectTcp(const std::string& address, uint16_t port)
    {
        RawSocket socket = OpenTcp(address);
        socket.ConnectTcpTo(address, port);
        return socket;
    }

    static RawSocket ConnectDomain(const std::string& path)
    {
        RawSocket socket = OpenDomain();
        socket.ConnectDomainTo(path);
        return socket;
    }

    // A socket not connected yet, for a test that must hold its descriptor before it connects.
    static RawSocket OpenTcp(const std::string& address)
    {
        return RawSocket(::socket(address.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
    }
    static RawSocket OpenDomain() { return RawSocket(::socket(AF_UNIX, SOCK_STREAM, 0)); }

    void ConnectTcpTo(const std::string& address, uint16_t port)
    {
        errno = TryConnectTcpTo(address, port);
        Check(errno ? -1 : 0, "connect");
    }

    void ConnectDomainTo(const std::string& path)
    {
        errno = TryConnectDomainTo(path);
        Check(errno ? -1 : 0, "connect");
    }

    // The connect's error number, 0 on success.
    int TryConnectTcpTo(const std::string& address, uint16_t port)
    {
        sockaddr_storage storage{};
        socklen_t size = Fill(address, port, storage);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&storage), size) == 0 ? 0 : errno;
    }

    int TryConnectDomainTo(const std::string& path)
    {
        sockaddr_un address = DomainAddress(path);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
    }

    uint16_t Port() const
    {
        sockaddr_storage storage{};
        socklen_t size = sizeof(storage);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &size);
        return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                                   : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    }

    // Accepts one connection, waiting at most timeoutMs.
    RawSocket Accept(int timeoutMs = 5000)
    {
        if (!WaitReadable(timeoutMs))
            throw std::runtime_error("RawSocket: nothing to accept in time");
        return RawSocket(::accept(m_fd, nullptr, nullptr));
    }

    bool WaitReadable(int timeoutMs)
    {
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, timeoutMs) == 1;
    }

    void SendAll(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            Check(n < 0 ? -1 : 0, "send");
            done += static_cast<size_t>(n);
        }
    }

    // Reads exactly length bytes, failing when they do not arrive within timeoutMs.
    std::string ReceiveExactly(size_t length, int timeoutMs = 5000)
    {
        std::string bytes;
        char buffer[4096];
        while (bytes.size() < length)
        {
            if (!WaitReadable(timeoutMs))
                throw std::runtime_error("RawSocket: bytes did not arrive in time");
            const ssize_t n = ::recv(m_fd, buffer, std::min(sizeof(buffer), length - bytes.size()), 0);
            if (n <= 0)
                throw std::runtime_error("RawSocket: connection closed");
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }

    // True when the peer closed the connection within timeoutMs (any unread data is discarded).
    bool WaitClosed(int timeoutMs = 5000)
    {
        char buffer[256];
        for (;;)
        {
            if (!WaitReadable(timeoutMs))
                return false;
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return true;
        }
    }

    // Resets a TCP connection instead of closing it in order (a Unix-domain one just closes).
    void Reset()
    {
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        Close();
    }

    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int Fd() const { return m_fd; }

private:
    static socklen_t Fill(const std::string& address, uint16_t port, sockaddr_storage& storage)
    {
        if (address.find(':') != std::string::npos)
        {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
            return sizeof(v6);
        }
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
        return sizeof(v4);
    }

    static sockaddr_un DomainAddress(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path))
            throw std::runtime_error("RawSocket: path too long");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return address;
    }

    void Check(int result, const char* what)
    {
        if (m_fd < 0 || result < 0)
            throw std::runtime_error(std::string("RawSocket: ") + what + ": " + std::strerror(errno));
    }

    int m_fd;
};

// A listener whose queue of connections is full and that never takes one, so that a further connect to it
// cannot complete: it listens with a backlog of 0 and holds the connections that filled the queue.
struct FullListener
{
    RawSocket listener;
    std::vector<RawSocket> queued;

    static FullListener Tcp(const std::string& address)
    {
        FullListener full{RawSocket::ListenTcp(address, 0), {}};
        const uint16_t port = full.listener.Port();
        full.Fill([&](RawSocket& socket) { return socket.TryConnectTcpTo(address, port); },
                  [&] { return RawSocket::OpenTcp(address); });
        return full;
    }

    static FullListener Domain(const std::string& path)
    {
        FullListener full{RawSocket::ListenDomain(path, 0), {}};
        full.Fill([&](RawSocket& socket) { return socket.TryConnectDomainTo(path); },
                  [] { return RawSocket::OpenDomain(); });
        return full;
    }

private:
    // Connects until a connect no longer completes at once.
    template <typename Connect, typename Open>
    void Fill(Connect connect, Open open)
    {
        for (int i = 0; i < 8; ++i)
        {
            RawSocket socket = open();
            ::fcntl(socket.Fd(), F_SETFL, ::fcntl(socket.Fd(), F_GETFL) | O_NONBLOCK);
            const int error = connect(socket);
            if (error == EAGAIN)
                return; // the queue of a Unix-domain listener is full
            if (error == EINPROGRESS)
            {
                pollfd entry{socket.Fd(), POLLOUT, 0};
                if (::poll(&entry, 1, 300) != 1)
                    return; // the queue of a TCP listener is full: the connect hangs
            }
            else if (error != 0)
                throw std::runtime_error(std::string("FullListener: connect: ") + std::strerror(error));
            queued.push_back(std::move(socket));
        }
        throw std::runtime_error("FullListener: the queue does not fill");
    }
};
