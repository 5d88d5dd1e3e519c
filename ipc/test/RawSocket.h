#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
    static RawSocket ListenTcp(const std::string& address)
    {
        const bool v6 = address.find(':') != std::string::npos;
        RawSocket socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
        sockaddr_storage storage{};
        socklen_t size = Fill(address, 0, storage);
        socket.Check(::bind(socket.m_fd, reinterpret_cast<sockaddr*>(&storage), size), "bind");
        socket.Check(::listen(socket.m_fd, 16), "listen");
        return socket;
    }

    static RawSocket ListenDomain(const std::string& path)
    {
        RawSocket socket(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address = DomainAddress(path);
        socket.Check(::bind(socket.m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), "bind");
        socket.Check(::listen(socket.m_fd, 16), "listen");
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
        sockaddr_storage storage{};
        socklen_t size = Fill(address, port, storage);
        Check(::connect(m_fd, reinterpret_cast<sockaddr*>(&storage), size), "connect");
    }

    void ConnectDomainTo(const std::string& path)
    {
        sockaddr_un address = DomainAddress(path);
        Check(::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), "connect");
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
