/*
 * Converts between a directory and name pair and its text form. The constructor composes the text
 * once, so str() can return a reference, and Parse splits what follows the scheme and constructs
 * from the two pieces.
 */
#include "IPC_DomainSocketConnectionDescriptor.h"

#include <stdexcept>

const std::string IPC_DomainSocketConnectionDescriptor::sScheme = "qor.domain";

IPC_DomainSocketConnectionDescriptor::IPC_DomainSocketConnectionDescriptor(const std::string& directory,
                                                                           const std::string& domainName)
    : m_domainName(domainName), m_directory(directory)
{
    build_descriptor();
}

void IPC_DomainSocketConnectionDescriptor::build_descriptor()
{
    if (m_descriptor.empty())
        m_descriptor = sScheme + "://" + m_directory + "/domain/" + m_domainName;
}

std::shared_ptr<IPC_ConnectionDescriptor> IPC_DomainSocketConnectionDescriptor::Parse(const std::string&,
                                                                                      const std::string& rest)
{
    static const std::string marker = "/domain/";
    // The first marker decides: "/tmp/domain/a/domain/b" gives directory "/tmp" and name
    // "a/domain/b".
    const auto at = rest.find(marker);
    if (at == std::string::npos)
        throw std::invalid_argument("Socket connection must be of form qor.domain://<host>/domain/<domainName>");

    const std::string directory = rest.substr(0, at);
    const std::string name = rest.substr(at + marker.size());
    // Only the name is required; "/domain/x" is accepted, with an empty directory and the name
    // "x".
    if (name.empty())
        throw std::invalid_argument("Local Domain must be non-empty");
    return std::make_shared<IPC_DomainSocketConnectionDescriptor>(directory, name);
}
