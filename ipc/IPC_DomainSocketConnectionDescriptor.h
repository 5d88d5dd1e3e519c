#pragma once

#include "IPC_ConnectionDescriptor.h"

// A Unix-domain end point: "qor.domain://" directory "/domain/" name; the socket file is directory/name.
class IPC_DomainSocketConnectionDescriptor : public IPC_ConnectionDescriptor
{
public:
    static const std::string sScheme;

    IPC_DomainSocketConnectionDescriptor(const std::string& directory, const std::string& domainName);

    const std::string& str() const override { return m_descriptor; }
    bool isDomain() const override { return true; }

    const std::string& GetDomainName() const { return m_domainName; }
    const std::string& GetDirectoryName() const { return m_directory; }
    // The socket file path: directory + "/" + name (an empty directory gives "/" + name).
    std::string GetFullName() const { return m_directory + "/" + m_domainName; }

    // Parses the rest after "qor.domain://" at its first "/domain/"; the scheme is not looked at.
    // Throws std::invalid_argument for a malformed text or an empty name.
    static std::shared_ptr<IPC_ConnectionDescriptor> Parse(const std::string& scheme, const std::string& rest);

private:
    void build_descriptor();

    std::string m_domainName;
    std::string m_directory;
    std::string m_descriptor;
};
