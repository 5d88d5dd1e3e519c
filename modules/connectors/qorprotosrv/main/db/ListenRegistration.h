#pragma once
// The registration message of a listen-mode client: a 32-bit length in the host's byte
// order, then that many bytes of UTF-8, the client's callback descriptor. Registrants
// are untrusted: a message is bounded in size and in time, and the callback must be
// one this server may connect to.

#include "qorsys/TString.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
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

    // A registrant that went, closing or resetting its connection, before its registration was whole: a
    // connection whose peer vanished, which any local process of this user may cause at will.
    class Gone : public Refused {
    public:
        using Refused::Refused;
    };

    // One registration, read as its bytes arrive, so that one reader can take many
    // registrations at once without waiting on any of them.
    class Reader {
    public:
        explicit Reader(std::size_t maxBytes = kMaxBytes) : m_maxBytes(maxBytes) {}

        // Reads what `connection` has now, never waiting for more; true once the message
        // is whole. Throws Refused for a length of 0 or over the maximum (before reading
        // the text), and Gone for a peer that closes or resets its connection first.
        bool ReadAvailable(IPC_Connection& connection);
        // The callback text, once the message is whole.
        TString Text() const { return TString::fromUtf8(m_text); }

    private:
        void ReadByte(IPC_Connection& connection, char& byte, std::size_t done, std::size_t length);

        std::size_t m_maxBytes;
        std::uint32_t m_length = 0; // the host's byte order
        std::size_t m_lengthBytes = 0;
        std::string m_text;
        std::size_t m_textBytes = 0;
    };

    // Reads one registration, waiting for it. Throws Refused as Reader does, and for a
    // message not whole within `timeout`. Never holds more than `maxBytes`.
    static TString Read(IPC_Connection& connection, std::size_t maxBytes = kMaxBytes,
                        std::chrono::milliseconds timeout = kDeadline);
    // The refusal of a registration not whole within `timeout`.
    static Refused TooSlow(std::chrono::milliseconds timeout);

    // Throws Refused unless `callback` is a TCP loopback address ("localhost" or a
    // numeric loopback address) or a socket file directly inside the directory of
    // `listen`, when that is a Unix-domain descriptor.
    static void CheckCallback(const IPC_ConnectionDescriptor& callback, const IPC_ConnectionDescriptor& listen);
};
