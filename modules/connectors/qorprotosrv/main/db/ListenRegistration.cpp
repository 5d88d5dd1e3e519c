/*
 * Takes in a client's registration byte by byte and decides whether the callback it names may be
 * used. Read drives a Reader until the message is whole or the deadline passes; the Reader keeps
 * its byte counts between calls, so each call resumes where the last one stopped. Read returns the
 * text unchecked: CheckCallback judges the descriptor parsed from it, and has to run before
 * anything connects there. Refusals are thrown as Refused, or as its subclass Gone when the peer
 * leaves early.
 */
#include "ListenRegistration.h"

#include "IPC_Connection.h"
#include "IPC_DomainSocketConnectionDescriptor.h"
#include "IPC_SocketConnectionDescriptor.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits.h>

namespace {

using Clock = std::chrono::steady_clock;

bool IsLoopbackHost(const std::string& host)
{
    // make_address parses numeric addresses only and resolves no names, so this one name is
    // matched by hand, in any letter case.
    if (host.size() == 9 && strncasecmp(host.c_str(), "localhost", 9) == 0)
        return true;
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
    if (error)
        return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

// The directory's canonical path; empty when it does not exist.
std::string Canonical(const std::string& directory)
{
    char resolved[PATH_MAX];
    return !directory.empty() && ::realpath(directory.c_str(), resolved) ? std::string(resolved) : std::string();
}

} // namespace

void ListenRegistration::Reader::ReadByte(IPC_Connection& connection, char& byte, std::size_t done,
                                          std::size_t length)
{
    const auto gone = [&](const char* how) {
        return Gone(std::string("registrant ") + how + " the connection after " + std::to_string(done) + " of " +
                    std::to_string(length) + " bytes");
    };
    try {
        connection.Read(&byte, 1);
    } catch (const IPC_Connection::ipc_connection_closed&) {
        throw gone("closed");
    } catch (const std::runtime_error&) {
        // Other read errors count as Gone only when the peer really closed; the rest pass on
        // unchanged.
        if (connection.IsClosedByPeer())
            throw gone("reset");
        throw;
    }
}

bool ListenRegistration::Reader::ReadAvailable(IPC_Connection& connection)
{
    // One byte at a time, and only while the connection has something: a registrant that stalls never holds
    // the reader.
    while (m_lengthBytes < sizeof m_length) {
        if (!connection.IsReadPending(-1))
            return false;
        ReadByte(connection, reinterpret_cast<char*>(&m_length)[m_lengthBytes], m_lengthBytes, sizeof m_length);
        // The length is judged only once its last byte is in; until then m_length holds a partial
        // value.
        if (++m_lengthBytes < sizeof m_length)
            continue;
        if (m_length == 0)
            throw Refused("empty registration");
        // Checked before the text is allocated, so a huge announced length costs no memory.
        if (m_length > m_maxBytes)
            throw Refused("registration of " + std::to_string(m_length) + " bytes; at most " +
                          std::to_string(m_maxBytes) + " are accepted");
        m_text.assign(m_length, '\0');
    }
    while (m_textBytes < m_length) {
        if (!connection.IsReadPending(-1))
            return false;
        ReadByte(connection, m_text[m_textBytes], m_textBytes, m_length);
        ++m_textBytes;
    }
    return true;
}

ListenRegistration::Refused ListenRegistration::TooSlow(std::chrono::milliseconds timeout)
{
    return Refused("registration not complete within " + std::to_string(timeout.count()) + " ms");
}

TString ListenRegistration::Read(IPC_Connection& connection, std::size_t maxBytes, std::chrono::milliseconds timeout)
{
    // Fixed once for the whole message, so a registrant sending a byte now and then gains no extra
    // time.
    const Clock::time_point deadline = Clock::now() + timeout;
    Reader reader(maxBytes);
    while (!reader.ReadAvailable(connection)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The count is cut to whole milliseconds, so 0.4 ms left is already too late.
        if (left <= 0)
            throw TooSlow(timeout);
        connection.IsReadPending(static_cast<int>(std::max<long long>(left, 1))); // 0 would mean "no limit"
    }
    return reader.Text();
}

void ListenRegistration::CheckCallback(const IPC_ConnectionDescriptor& callback, const IPC_ConnectionDescriptor& listen)
{
    if (const auto* tcp = dynamic_cast<const IPC_SocketConnectionDescriptor*>(&callback)) {
        if (!IsLoopbackHost(tcp->GetHostName()))
            throw Refused("callback " + callback.str() + " is not a loopback address");
        if (tcp->GetPort() == 0)
            throw Refused("callback " + callback.str() + " names no port");
        return;
    }
    const auto* domain = dynamic_cast<const IPC_DomainSocketConnectionDescriptor*>(&callback);
    const auto* listenDomain = dynamic_cast<const IPC_DomainSocketConnectionDescriptor*>(&listen);
    if (!domain || !listenDomain)
        throw Refused("callback " + callback.str() + " is neither a loopback address nor in the listen directory");
    const std::string& name = domain->GetDomainName();
    const std::string directory = Canonical(domain->GetDirectoryName());
    // The name must be a plain file name, or it could lead out of the directory. The empty check
    // matters because two directories that don't exist would both give an empty path and compare
    // equal.
    if (name.find('/') != std::string::npos || name == "." || name == ".." || directory.empty() ||
        directory != Canonical(listenDomain->GetDirectoryName()))
        throw Refused("callback " + callback.str() + " does not lie in the listen directory " +
                      listenDomain->GetDirectoryName());
}
