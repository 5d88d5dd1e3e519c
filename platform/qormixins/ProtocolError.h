#pragma once

#include <stdexcept>
#include <string>

namespace ExternalProtocol {

// A peer broke the framing of the protocol (a length outside the allowed range). The
// pipe cannot be read on after it: the caller closes it.
class ProtocolError : public std::runtime_error {
public:
    explicit ProtocolError(const std::string& what) : std::runtime_error(what) {}
};

} // namespace ExternalProtocol
