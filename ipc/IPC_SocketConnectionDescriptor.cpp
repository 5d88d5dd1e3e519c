#include "IPC_SocketConnectionDescriptor.h"

#include <limits>
#include <stdexcept>

const std::string IPC_SocketConnectionDescriptor::sScheme = "qor.tcp";

IPC_SocketConnectionDescriptor::IPC_SocketConnectionDescriptor(uint16_t port)
    : IPC_SocketConnectionDescriptor(std::string(), port)
{
}

IPC_SocketConnectionDescriptor::IPC_SocketConnectionDescriptor(const std::string& host, uint16_t port)
    : m_host(host), m_port(port)
{
    build_descriptor();
}

void IPC_SocketConnectionDescriptor::build_descriptor()
{
    m_descriptor = sScheme + "://";
    if (m_host.find(':') != std::string::npos)
        m_descriptor += "[" + m_host + "]";
    else
        m_descriptor += m_host;
    m_descriptor += ":";
    m_descriptor += m_port == 0 ? std::string("auto") : std::to_string(m_port);
}

std::shared_ptr<IPC_ConnectionDescriptor> IPC_SocketConnectionDescriptor::Parse(const std::string&,
                                                                                const std::string& rest)
{
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos)
        throw std::invalid_argument("Socket connection must be of form qor.tcp://[host]:port");

    // A bracketed host starts the text and ends right before the port's colon. Brackets anywhere
    // else, or inside the host, would give a host whose text does not parse back to it, so such a
    // text is refused rather than cut.
    std::string host = rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string::npos)
        throw std::invalid_argument("Socket connection must be of form qor.tcp://[host]:port");

    const std::string portText = rest.substr(colon + 1);
    if (portText.empty())
        throw std::invalid_argument("Port must be non-empty");

    uint16_t port = 0;
    if (portText != "auto")
    {
        if (portText[0] < '0' || portText[0] > '9')
            throw std::invalid_argument("Port must be numeric or \"auto\"");
        // Leading digits count and anything after them is ignored; a port that does not fit 16 bits is
        // refused rather than wrapped into some other port.
        int value = 0;
        try
        {
            value = std::stoi(portText, nullptr, 10);
        }
        catch (const std::out_of_range&)
        {
            value = std::numeric_limits<int>::max();
        }
        if (value > std::numeric_limits<uint16_t>::max())
            throw std::out_of_range("Port must be at most 65535");
        port = static_cast<uint16_t>(value);
    }
    return std::make_shared<IPC_SocketConnectionDescriptor>(host, port);
}
