#pragma once

namespace ExternalProtocol {

// Which end of a pipe a message endpoint sits at.
enum class Location : int {
    Client = 1,
    Server = 2,
};

} // namespace ExternalProtocol
