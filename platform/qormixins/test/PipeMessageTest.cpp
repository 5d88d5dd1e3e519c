/*
 * Tests the framing of messages on a pipe: a length of four bytes, lowest byte first, then the
 * message itself. Sinks and sources are joined by in-memory connections, which also tell how much
 * is waiting and how large the largest read was. Where the exact bytes matter, a test writes or
 * reads one end directly and leaves the other to the class under test.
 */
#include "qormixins/PipeMessageSink.h"
#include "qormixins/PipeMessageSource.h"
#include "qormixins/ProtocolError.h"

#include "testsupport/ExpectThrown.h"
#include "testsupport/MemoryConnection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using ExternalProtocol::Location;
using ExternalProtocol::PipeMessageSink;
using ExternalProtocol::PipeMessageSource;
using ExternalProtocol::ProtocolError;
using qortest::MemoryConnection;

namespace {

constexpr std::size_t kMax = PipeMessageSource::kMaxMessageSize;

// Builds a length prefix independently of the sink, so a test can announce a length that a sink
// would refuse.
std::string Header(std::uint32_t length)
{
    return std::string{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 24)};
}

std::string ReadRaw(MemoryConnection& connection, std::size_t length)
{
    std::string bytes(length, '\0');
    connection.Read(bytes.data(), length);
    return bytes;
}

} // namespace

TEST(PipeMessage, MessagesAreLengthPrefixedLittleEndianAndComeBackInOrder)
{
    auto [server, client] = MemoryConnection::Pair();
    PipeMessageSink sink(u"Response", *server, Location::Server);
    sink.Write("hello");
    sink.Write(std::string(300, 'x'));
    // The explicit length 9 is needed because the literal contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(ReadRaw(*client, 9), std::string("\x05\x00\x00\x00hello", 9));
    // 300 is 1 * 256 + 44, so the lowest byte is 2c, followed by 01.
    EXPECT_EQ(ReadRaw(*client, 4), std::string("\x2c\x01\x00\x00", 4));
    client->Skip(300);

    PipeMessageSink clientSink(u"client", *client, Location::Client);
    PipeMessageSource source(u"Request", *server, Location::Server);
    clientSink.Write("one");
    clientSink.Write("two");
    EXPECT_EQ(source.Read(), "one");
    EXPECT_EQ(source.Read(), "two");
}

TEST(PipeMessage, LargeMessagesTravelInPiecesWithoutBeingHeldWhole)
{
    auto [server, client] = MemoryConnection::Pair();
    PipeMessageSink sink(u"Data", *server, Location::Server);
    const std::size_t size = 3 * 1024 * 1024 + 7;
    std::size_t filled = 0;
    // The pieces must arrive in order and without gaps. The size is no multiple of 65536, so at
    // least one piece is shorter than the limit.
    sink.WriteStreamed(size, [&](char* piece, std::size_t offset, std::size_t count) {
        EXPECT_EQ(offset, filled);
        EXPECT_LE(count, 64u << 10);
        // The period 251 does not divide any power of two, so a piece put at the wrong 64 KiB
        // boundary would show.
        for (std::size_t i = 0; i < count; ++i)
            piece[i] = static_cast<char>((offset + i) % 251);
        filled += count;
    });
    EXPECT_EQ(filled, size);

    PipeMessageSource source(u"Data", *client, Location::Client);
    const std::string message = source.Read();
    ASSERT_EQ(message.size(), size);
    for (std::size_t i = 0; i < size; i += 4099)
        ASSERT_EQ(static_cast<unsigned char>(message[i]), i % 251);
    EXPECT_LE(client->LargestRead(), 1u << 20); // a stalled peer holds at most a piece
}

TEST(PipeMessage, LengthsOutsideTheProtocolAreRefusedBeforeAnythingElseIsRead)
{
    // The cases are zero, one past the limit, and the largest value that the prefix can hold.
    for (const std::uint32_t length : {0u, std::uint32_t(kMax + 1), 0xFFFFFFFFu}) {
        auto [server, client] = MemoryConnection::Pair();
        client->Write(Header(length) + "rest");
        PipeMessageSource source(u"Request", *server, Location::Server);
        const auto error = qortest::ExpectThrown<ProtocolError>([&] { source.Read(); });
        EXPECT_NE(std::string(error.what()).find("Request: message length " + std::to_string(length)), std::string::npos);
        EXPECT_EQ(server->Available(), 4u) << length; // nothing past the length was read
        EXPECT_EQ(server->LargestRead(), 4u);
    }
    // The largest allowed length is read.
    auto [server, client] = MemoryConnection::Pair();
    client->Write(Header(std::uint32_t(kMax)) + std::string(kMax, 'm'));
    EXPECT_EQ(PipeMessageSource(u"Request", *server, Location::Server).Read().size(), kMax);
}

TEST(PipeMessage, SinkRefusesEmptyAndOversizeMessagesWithoutWriting)
{
    auto [server, client] = MemoryConnection::Pair();
    PipeMessageSink sink(u"Response", *server, Location::Server);
    EXPECT_THROW(sink.Write(""), ProtocolError);
    // The callback fails the test when called, so the size must be refused before any piece is
    // asked for.
    EXPECT_THROW(sink.WriteStreamed(kMax + 1, [](char*, std::size_t, std::size_t) { FAIL() << "filled"; }), ProtocolError);
    EXPECT_EQ(client->Available(), 0u);
}

TEST(PipeMessage, APeerThatLeavesInsideAMessageEndsTheRead)
{
    auto [server, client] = MemoryConnection::Pair();
    // Ten bytes are announced but three arrive, so the read must throw and not return "abc".
    client->Write(Header(10) + "abc");
    client->Disconnect();
    PipeMessageSource source(u"Request", *server, Location::Server);
    EXPECT_THROW(source.Read(), IPC_Connection::ipc_connection_closed);
}
