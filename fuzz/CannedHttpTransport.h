#pragma once
// A network transport that answers each request in the process with the next of a list
// of raw HTTP responses: the bytes are read as an HTTP/1.1 client reads them off a
// connection that the server closes after its response (interim 1xx responses, headers,
// a body framed by Content-Length, chunked or ending with the connection), and handed to
// the reply the way libcurl hands it what arrives, so the reply code that runs is the
// programs' own. Failures carry the libcurl codes of the same failures. Nothing leaves
// the process, and nothing waits: no time-out ever passes.
//
// The requests are kept (method, address, body) for checking what was sent.

#include "qorcore/TNetworkTransport.h"

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qorfuzz {

class CannedHttpTransport final : public TNetworkTransport {
public:
    // One request as it was sent.
    struct SentRequest {
        std::string method;
        std::string url; // as encoded for sending
        std::string body;
    };

    // The responses for the next requests, in order (a request beyond them finds the
    // connection closed without a response); forgets the requests kept so far.
    void Serve(const std::vector<std::string_view>& responses);
    bool HasResponses() const { return !m_responses.empty(); }
    const std::vector<SentRequest>& Requests() const { return m_requests; }

    Outcome Perform(const Request& request, Receiver& receiver) override;

    // What a client makes of `response` (the bytes until the connection closed).
    static Outcome Respond(std::string_view response, Receiver& receiver);

private:
    std::deque<std::string> m_responses;
    std::vector<SentRequest> m_requests;
};

} // namespace qorfuzz
