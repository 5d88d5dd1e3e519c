#pragma once
// The registration message of a listen-mode client: a 32-bit length in the host's byte
// order, then that many bytes of UTF-8, the client's callback descriptor. Registrants
// are untrusted: a message is bounded in size and in time, and the callback must be
// one this server may connect to.

#include "qorsys/TString.h"

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

class IPC_Connection;
class IPC_ConnectionDescriptor;

class ListenRegistration {
public:
    // The largest registration accepted, and how long a registrant has to send it.
    static constexpr std::size_t kMaxBytes = 4096;
    static constexpr std::chrono::seconds kDeadline{5};

    // A registrant that is not served; what() says why.
    class Refused : public std::runtime_error {
    public:
        explicit Refused(const std::string& why) : std::runtime_error(why) {}
    };

    // Reads one registration. Throws Refused for a length of 0 or over `maxBytes`
    // (before reading the text), for a message not whole within `timeout`, and for a
    // peer that closes first. Never holds more than `maxBytes`.
    static TString Read(IPC_Connection& connection, std::size_t maxBytes = kMaxBytes,
                        std::chrono::milliseconds timeout = kDeadline);

    // Throws Refused unless `callback` is a TCP loopback address ("localhost" or a
    // numeric loopback address) or a socket file directly inside the directory of
    // `listen`, when that is a Unix-domain descriptor.
    static void CheckCallback(const IPC_ConnectionDescriptor& callback, const IPC_ConnectionDescriptor& listen);
};
