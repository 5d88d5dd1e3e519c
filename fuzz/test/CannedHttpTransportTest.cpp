// The in-process transport reads canned response bytes as a client reads them off a
// connection: what it hands the reply, and the failure it ends with.

#include "CannedHttpTransport.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Feeds canned HTTP response bytes to the in-process transport and checks both what it passes on
// and how it ends. A parameterised test hands each response to Respond with a fresh recorder,
// which gathers header lines and body as the callbacks arrive. The returned code and status are
// then compared with the case, and so is what was recorded, even when the transfer fails.
class Recorder final : public TNetworkTransport::Receiver {
public:
    std::size_t ReadBody(char*, std::size_t) override { return 0; }
    bool RewindBody(long long) override { return false; }
    bool ReceiveHeader(const char* line, std::size_t size) override
    {
        headers.emplace_back(line, size);
        return true;
    }
    bool ReceiveBody(const char* data, std::size_t size) override
    {
        // Appends because a body can come in pieces: chunks "hi" and "!" must end up as "hi!".
        body.append(data, size);
        return true;
    }
    std::vector<std::string> headers;
    std::string body;
};

struct Case {
    const char* what;
    std::string response;
    int code;
    // Stays 0 when the header block is never accepted whole, as with a cut-off header or a bad
    // length.
    int status;
    std::string body;
    // Counts status lines and the blank line ending each block: 100 Continue, blank, 200 OK,
    // Content-Length, blank make 5. An unterminated line is not counted.
    std::size_t headerLines;
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the label beside a test
// name that holds just an index.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.what;
}

class CannedHttpTransportTest : public testing::TestWithParam<Case> {};

TEST_P(CannedHttpTransportTest, ReadsAsAClient)
{
    const Case& c = GetParam();
    Recorder recorder;
    const auto outcome = qorfuzz::CannedHttpTransport::Respond(c.response, recorder);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(recorder.body, c.body);
    EXPECT_EQ(recorder.headers.size(), c.headerLines);
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";

INSTANTIATE_TEST_SUITE_P(
    Responses, CannedHttpTransportTest,
    testing::Values(
        Case{"interim then final, body by length",
             "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nhi-more", CURLE_OK, 200, "hi", 5},
        Case{"body until the connection closes", kOk + "\r\nall of it", CURLE_OK, 200, "all of it", 2},
        Case{"chunked", kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n1;x=y\r\n!\r\n0\r\n\r\n", CURLE_OK, 200,
             "hi!", 3},
        Case{"no body for 204", "HTTP/1.1 204 No Content\n\nstray", CURLE_OK, 204, "", 2},
        Case{"body shorter than announced", kOk + "Content-Length: 5\r\n\r\nabc", CURLE_PARTIAL_FILE, 200, "abc", 3},
        Case{"bad chunk size", kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", CURLE_RECV_ERROR, 200, "", 3},
        Case{"headers cut off", kOk + "ETag: x", CURLE_RECV_ERROR, 0, "", 1},
        Case{"bad length", kOk + "Content-Length: -1\r\n\r\n", CURLE_WEIRD_SERVER_REPLY, 0, "", 2},
        Case{"not HTTP", "hello\r\n\r\n", CURLE_WEIRD_SERVER_REPLY, 0, "", 0},
        Case{"nothing", "", CURLE_GOT_NOTHING, 0, "", 0}),
    [](const testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

} // namespace
