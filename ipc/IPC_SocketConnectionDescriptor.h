#pragma once

#include "IPC_ConnectionDescriptor.h"

#include <cstdint>

// A TCP end point: "qor.tcp://host:port", "qor.tcp://[v6host]:port", port 0 written as "auto".
class IPC_SocketConnectionDescriptor : public IPC_ConnectionDescriptor
{
public:
    static const std::string sScheme;

    explicit IPC_SocketConnectionDescriptor(uint16_t port);
    IPC_SocketConnectionDescriptor(const std::string& host, uint16_t port);

    const std::string& str() const override { return m_descriptor; }
    bool isTCP() const override { return true; }

    // May be empty (the any address when listening).
    const std::string& GetHostName() const { return m_host; }
    // 0 means a port chosen by the system when listening.
    uint16_t GetPort() const { return m_port; }

    // Parses the rest after "qor.tcp://"; the scheme is not looked at. Throws std::invalid_argument for a
    // malformed text (brackets other than one pair around the whole host among them) and
    // std::out_of_range for a port above 65535.
    static std::shared_ptr<IPC_ConnectionDescriptor> Parse(const std::string& scheme, const std::string& rest);

private:
    void build_descriptor();

    std::string m_host;
    uint16_t m_port;
    std::string m_descriptor;
};
