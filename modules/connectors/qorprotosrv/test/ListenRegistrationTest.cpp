/*
 * Feeds length-prefixed messages through an in-memory connection pair and checks what the blocking
 * Read and the incremental Reader make of them, then checks which callback addresses are accepted.
 * The client end plays the registrant and writes before the server end reads, so no second thread
 * is needed. Refusals are compared by their exact text, which ties these tests to the wording of
 * the messages. The last test uses no connection: it works on parsed descriptors and real
 * directories, including a symbolic link.
 */
#include "ListenRegistration.h"

#include "testsupport/ExpectThrown.h"
#include "testsupport/MemoryConnection.h"
#include "testsupport/TempDir.h"

#include "IPC_ConnectionDescriptor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

using qortest::MemoryConnection;

namespace {

// Builds the four-byte prefix that goes before the text. Passing a number that differs from the
// real text length is how the tests make malformed messages.
std::string Length(std::uint32_t length)
{
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4); // the host's byte order
    return bytes;
}

// Returns the message of the refusal that reading `sent` must raise. With `close` false the
// connection stays open, so a message that is merely incomplete holds Read until `timeout`; with
// `close` true the reader meets the end of the stream instead.
std::string Refusal(const std::string& sent, bool close, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    auto [server, client] = MemoryConnection::Pair();
    client->Write(sent);
    if (close)
        client->Disconnect();
    // The init-capture gives the lambda its own name for `server`, because C++17 lambdas cannot
    // capture a structured binding directly.
    return qortest::ExpectThrown<ListenRegistration::Refused>([&, &server = server] {
               ListenRegistration::Read(*server, ListenRegistration::kMaxBytes, timeout);
           }).what();
}

} // namespace

TEST(ListenRegistration, ReadsOneCallbackDescriptor)
{
    auto [server, client] = MemoryConnection::Pair();
    // The descriptor is 24 characters long and "trailing" adds 8, so a reader that took everything
    // available would fail both checks below.
    client->Write(Length(24) + "qor.tcp://127.0.0.1:5000" + "trailing");
    EXPECT_EQ(ListenRegistration::Read(*server), u"qor.tcp://127.0.0.1:5000");
    EXPECT_EQ(server->Available(), 8u); // nothing past the message
    // Without this the first four bytes of "trailing" would be taken as the next length.
    server->Skip(8);

    // Exactly the maximum is still accepted; one byte more is refused in the next test.
    const std::string largest(ListenRegistration::kMaxBytes, 'x');
    client->Write(Length(std::uint32_t(largest.size())) + largest);
    EXPECT_EQ(ListenRegistration::Read(*server).size(), qsizetype(largest.size()));
}

TEST(ListenRegistration, BadRegistrantsAreRefused)
{
    EXPECT_EQ(Refusal(Length(0), false), "empty registration");
    // Lengths over the bound are refused before the text is read.
    EXPECT_EQ(Refusal(Length(0xFFFFFFFF) + "qor.tcp://", false),
              "registration of 4294967295 bytes; at most 4096 are accepted");
    // The full text is present here, so the length alone causes the refusal.
    EXPECT_EQ(Refusal(Length(4097) + std::string(4097, 'x'), false),
              "registration of 4097 bytes; at most 4096 are accepted");
    // The count covers the text without its prefix: 3 of the 10 announced bytes arrived.
    EXPECT_EQ(Refusal(Length(10) + "qor", true), "registrant closed the connection after 3 of 10 bytes");
    // The explicit size keeps the zero byte, which would otherwise end the literal. Here the count
    // is of the prefix itself, 2 of 4 bytes.
    EXPECT_EQ(Refusal(std::string("\x01\x00", 2), true), "registrant closed the connection after 2 of 4 bytes");
}

TEST(ListenRegistration, ARegistrantThatStallsIsRefusedAtTheDeadline)
{
    // One registrant sends nothing; the other announces 64 bytes and stops after 13. Both must end
    // with the same message.
    for (const std::string& sent : {std::string(), Length(64) + "qor.tcp://127"}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Refusal(sent, false, std::chrono::milliseconds(200)), "registration not complete within 200 ms");
        const auto took = std::chrono::steady_clock::now() - started;
        // Allows 10 ms of timer slack below the deadline. The upper limit leaves room for a slow
        // machine yet stays under the default timeout of 5 s.
        EXPECT_GE(took, std::chrono::milliseconds(190));
        EXPECT_LT(took, std::chrono::seconds(3));
    }
}

TEST(ListenRegistration, AReaderTakesWhatHasArrivedAndNeverWaits)
{
    auto [server, client] = MemoryConnection::Pair();
    ListenRegistration::Reader reader;
    EXPECT_FALSE(reader.ReadAvailable(*server));
    const std::string message = Length(24) + "qor.tcp://127.0.0.1:5000";
    // The 28 bytes are cut into 2, 10 and 16. The first cut falls inside the prefix and the second
    // inside the text, so the reader has to keep partial state between calls.
    for (const std::string& piece : {message.substr(0, 2), message.substr(2, 10), message.substr(12)}) {
        EXPECT_FALSE(reader.ReadAvailable(*server));
        client->Write(piece);
    }
    EXPECT_TRUE(reader.ReadAvailable(*server));
    EXPECT_EQ(reader.Text(), u"qor.tcp://127.0.0.1:5000");
}

TEST(ListenRegistration, CallbacksMustBeLoopbackOrInTheListenDirectory)
{
    qortest::TempDir dir;
    const std::string listenDir = dir / "listen";
    std::filesystem::create_directories(listenDir);
    // This directory exists, so callbacks into it are refused for their location and not because
    // the path is missing.
    std::filesystem::create_directories(dir / "other");
    std::filesystem::create_symlink(listenDir, dir / "alias");
    const auto tcpListen = IPC_ConnectionDescriptor::Parse("qor.tcp://[::1]:4000");
    const auto domainListen = IPC_ConnectionDescriptor::Parse("qor.domain://" + listenDir + "/domain/0123");

    // `allowed` is the outcome against the domain listen descriptor. The rows pair near misses: an
    // IPv4-mapped loopback address passes but a mapped outside address does not, and
    // "localhost.example.com" shows that matching the start of the host name is not enough. The
    // link "alias" passes because it leads to the listen directory, while "/../other" leaves it.
    const struct {
        std::string callback;
        bool allowed;
    } cases[] = {
        {"qor.tcp://127.0.0.1:5000", true},
        {"qor.tcp://127.8.9.10:5000", true},
        {"qor.tcp://[::1]:5000", true},
        {"qor.tcp://localhost:5000", true},
        {"qor.tcp://LocalHost:5000", true},
        {"qor.tcp://[::ffff:127.0.0.1]:5000", true},
        {"qor.tcp://192.0.2.1:5000", false},
        {"qor.tcp://[::ffff:192.0.2.1]:5000", false},
        {"qor.tcp://0.0.0.0:5000", false},
        {"qor.tcp://example.com:5000", false},
        {"qor.tcp://localhost.example.com:5000", false},
        {"qor.tcp://:5000", false},
        {"qor.tcp://127.0.0.1:auto", false},
        {"qor.domain://" + listenDir + "/domain/cb", true},
        {"qor.domain://" + (dir / "alias") + "/domain/cb", true},
        {"qor.domain://" + listenDir + "/../other/domain/cb", false},
        {"qor.domain://" + (dir / "other") + "/domain/cb", false},
        {"qor.domain://" + listenDir + "/domain/sub/domain/cb", false},
        {"qor.domain://" + listenDir + "/domain/..", false},
        {"qor.domain:///nonexistent-qor-dir/domain/cb", false},
    };
    for (const auto& c : cases) {
        // Parsing happens outside the expectations, so each refusal has to come from
        // CheckCallback.
        const auto callback = IPC_ConnectionDescriptor::Parse(c.callback);
        const auto check = [&](const std::shared_ptr<IPC_ConnectionDescriptor>& listen) {
            ListenRegistration::CheckCallback(*callback, *listen);
        };
        if (c.allowed)
            EXPECT_NO_THROW(check(domainListen)) << c.callback;
        else
            EXPECT_THROW(check(domainListen), ListenRegistration::Refused) << c.callback;
        // With a TCP listen descriptor there is no directory: only loopback callbacks pass.
        if (c.allowed && callback->isTCP())
            EXPECT_NO_THROW(check(tcpListen)) << c.callback;
        else
            EXPECT_THROW(check(tcpListen), ListenRegistration::Refused) << c.callback;
    }
}
