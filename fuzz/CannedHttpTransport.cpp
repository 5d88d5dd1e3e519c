/*
 * Requests are answered from a queue of canned byte strings, without a socket. Serve fills the
 * queue; Perform checks the address, drains the request body from the receiver, records the
 * request, takes one response off the queue and passes it to Respond. Respond consumes a view from
 * the front, line by line through the headers, then picks the body framing and hands the data on
 * through Deliver or DeliverChunked. The parsing helpers keep no state of their own: their views
 * point into the response string, which must outlive the parse. Every refusal by the receiver ends
 * the transfer at once.
 */
#include "CannedHttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

namespace qorfuzz {

namespace {

// libcurl hands a body over in pieces of at most this many bytes.
constexpr std::size_t kPieceBytes = CURL_MAX_WRITE_SIZE;
// What is kept of a request body for checking.
constexpr std::size_t kMaxKeptBodyBytes = 1 << 20;

using Outcome = TNetworkTransport::Outcome;
using Receiver = TNetworkTransport::Receiver;

// `outcome` (the status received so far stays: a reply cut on purpose keeps it) ended by
// the failure `code`.
Outcome Failure(CURLcode code, const char16_t* cause, Outcome outcome = {})
{
    // The outcome comes in by value, so a caller that passes its own keeps the status in the
    // result, while one that leaves it out reports a failure with a default outcome.
    outcome.code = code;
    outcome.cause = TString(cause);
    return outcome;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trimmed(std::string_view text)
{
    // Line ends are stripped only at the back, so a blank header line "\r\n" or "\n" becomes
    // empty, which is how the callers recognise the end of a block.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The next line of `rest` with its line end, taken off `rest`; none when the connection
// closed before the line ended.
std::optional<std::string_view> TakeLine(std::string_view& rest)
{
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    // The line keeps its '\n' because the receiver is handed header lines exactly as they arrived;
    // parsing trims them later.
    const std::string_view line = rest.substr(0, end + 1);
    rest.remove_prefix(end + 1);
    return line;
}

// The status of a status line "HTTP/<version> <3 digits>[ <reason>]"; none when malformed.
std::optional<int> StatusOf(std::string_view line)
{
    if (line.substr(0, 5) != "HTTP/")
        return std::nullopt;
    const std::size_t space = line.find(' ');
    // The length check covers the three digit positions read below. In "HTTP/1.1 200 OK" the space
    // is at 8, the digits are at 9 to 11, and at least 12 characters are needed.
    if (space == std::string_view::npos || line.size() < space + 4)
        return std::nullopt;
    int status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return std::nullopt;
        status = status * 10 + (line[i] - '0');
    }
    // A line that stops right after the digits counts as properly ended. A fourth digit, as in
    // "HTTP/1.1 2000", is rejected here.
    const char after = line.size() > space + 4 ? line[space + 4] : '\n';
    if (after != ' ' && after != '\r' && after != '\n')
        return std::nullopt;
    return status;
}

// Hands `body` to the receiver in pieces; false when it stopped the transfer.
bool Deliver(std::string_view body, Receiver& receiver)
{
    // With pieces of 16384 bytes, a body of 40000 arrives as 16384, 16384 and 7232. An empty body
    // makes no call and succeeds.
    for (std::size_t at = 0; at < body.size(); at += kPieceBytes)
        if (!receiver.ReceiveBody(body.data() + at, std::min(kPieceBytes, body.size() - at)))
            return false;
    return true;
}

// A chunked body: hex size lines (extensions after ';'), data, CRLF; a size of 0 and the
// trailer lines end it.
Outcome DeliverChunked(std::string_view rest, Receiver& receiver, Outcome outcome)
{
    for (;;) {
        const std::optional<std::string_view> sizeLine = TakeLine(rest);
        if (!sizeLine)
            return Failure(CURLE_PARTIAL_FILE, u"transfer closed with outstanding read data remaining", outcome);
        // For "1a;x=y" only "1a" is left, which the loop below turns into 1 * 16 + 10 = 26.
        // Without a ';' the whole line is taken.
        const std::string_view digits = Trimmed(sizeLine->substr(0, sizeLine->find(';')));
        // Fifteen hex digits are 60 bits, so the sum below cannot overflow 64 bits. Leading zeros
        // count towards the limit.
        if (digits.empty() || digits.size() > 15)
            return Failure(CURLE_RECV_ERROR, u"invalid chunk size", outcome);
        std::uint64_t size = 0;
        for (const char c : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                return Failure(CURLE_RECV_ERROR, u"invalid chunk size", outcome);
            size = size * 16 + std::uint64_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                         : std::tolower(c) - 'a' + 10);
        }
        if (size == 0)
            return outcome; // trailers, if any, change nothing the reply keeps
        // The data that did arrive is delivered before the cut is reported, so the receiver sees
        // the partial chunk. If it refuses that data, the write error is reported instead.
        if (rest.size() < size) {
            if (!Deliver(rest, receiver))
                return Failure(CURLE_WRITE_ERROR, u"Failure writing output to destination", outcome);
            return Failure(CURLE_PARTIAL_FILE, u"transfer closed with outstanding read data remaining", outcome);
        }
        if (!Deliver(rest.substr(0, size), receiver))
            return Failure(CURLE_WRITE_ERROR, u"Failure writing output to destination", outcome);
        rest.remove_prefix(size);
        // The line after the data must be blank. Any text there means the size did not match the
        // data, and going on would read body bytes as the next size line.
        const std::optional<std::string_view> end = TakeLine(rest);
        if (!end || Trimmed(*end).size() != 0)
            return Failure(CURLE_RECV_ERROR, u"chunk not followed by a line end", outcome);
    }
}

// Whether libcurl, told to fetch only http and https, would send to this address.
std::optional<Outcome> RefusedAddress(std::string_view url)
{
    // The cast keeps bytes from 0x80 up from being negative and so caught by this test, which is
    // meant for spaces and control characters. An empty address passes it and is refused below for
    // having no scheme.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return Failure(CURLE_URL_MALFORMAT, u"URL using bad/illegal format or missing URL");
    const std::size_t colon = url.find("://");
    const std::string_view scheme = url.substr(0, colon);
    if (colon == std::string_view::npos || !(EqualsIgnoringCase(scheme, "http") || EqualsIgnoringCase(scheme, "https")))
        return Failure(CURLE_UNSUPPORTED_PROTOCOL, u"Protocol not supported or disabled in libcurl");
    return std::nullopt;
}

} // namespace

void CannedHttpTransport::Serve(const std::vector<std::string_view>& responses)
{
    // The bytes are copied into strings of the queue, so the caller's views need to last only for
    // this call. Responses left over from an earlier call are dropped.
    m_responses.assign(responses.begin(), responses.end());
    m_requests.clear();
}

TNetworkTransport::Outcome CannedHttpTransport::Perform(const Request& request, Receiver& receiver)
{
    SentRequest sent{TNetworkReply::MethodName(request.operation), request.request.GetUrl().ToEncoded().toStdString(),
                     {}};
    // A refused address returns before anything is recorded or taken, so the next request still
    // gets the same response.
    if (const std::optional<Outcome> refused = RefusedAddress(sent.url))
        return *refused;
    // The whole body goes out before the response is read.
    char buffer[64 * 1024];
    // A length of zero or less reads no body. The loop also ends when the receiver has no more to
    // give, even if fewer bytes came than announced.
    for (long long left = request.bodyLength; left > 0;) {
        const std::size_t got = receiver.ReadBody(buffer, std::size_t(std::min<long long>(left, sizeof buffer)));
        if (got == Receiver::kAbort)
            return Failure(CURLE_ABORTED_BY_CALLBACK, u"operation aborted by callback");
        if (got == 0)
            break;
        // The inner minimum keeps the subtraction from wrapping below zero. Sixteen full reads of
        // 64 KiB fill the 1 MiB kept; later ones append nothing but still count against what is
        // left to send.
        sent.body.append(buffer, std::min(got, kMaxKeptBodyBytes - std::min(kMaxKeptBodyBytes, sent.body.size())));
        left -= (long long)got;
    }
    // Recorded before the queue is looked at, so a request that finds no response is still listed.
    m_requests.push_back(std::move(sent));
    if (m_responses.empty())
        return Failure(CURLE_GOT_NOTHING, u"Empty reply from server");
    // Respond works on a view, so this local string has to own the bytes until it returns. Taking
    // the response off the queue first means it is used up even when the transfer fails.
    const std::string response = std::move(m_responses.front());
    m_responses.pop_front();
    return Respond(response, receiver);
}

TNetworkTransport::Outcome CannedHttpTransport::Respond(std::string_view rest, Receiver& receiver)
{
    if (rest.empty())
        return Failure(CURLE_GOT_NOTHING, u"Empty reply from server");
    Outcome outcome;
    long long contentLength = -1;
    bool chunked = false;
    // Interim responses (1xx but 101) come before the final one.
    for (bool final = false; !final;) {
        const std::optional<std::string_view> statusLine = TakeLine(rest);
        const std::optional<int> status = statusLine ? StatusOf(*statusLine) : std::nullopt;
        if (!status)
            return Failure(CURLE_WEIRD_SERVER_REPLY, u"Invalid status line");
        if (!receiver.ReceiveHeader(statusLine->data(), statusLine->size()))
            return Failure(CURLE_WRITE_ERROR, u"Failure writing output to destination");
        outcome.status = *status;
        final = *status < 100 || *status > 199 || *status == 101;
        // Framing starts afresh for each response, so a length given with an interim 1xx response
        // does not apply to the final body. Within one header block, the last of repeated headers
        // counts.
        contentLength = -1;
        chunked = false;
        for (;;) {
            const std::optional<std::string_view> line = TakeLine(rest);
            if (!line)
                return Failure(CURLE_RECV_ERROR, u"Connection closed before the headers ended");
            if (!receiver.ReceiveHeader(line->data(), line->size()))
                return Failure(CURLE_WRITE_ERROR, u"Failure writing output to destination");
            // The blank line is tested after it was handed over, so the receiver also sees the end
            // of each header block.
            if (Trimmed(*line).empty())
                break;
            const std::size_t colon = line->find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::string_view name = Trimmed(line->substr(0, colon));
            const std::string_view value = Trimmed(line->substr(colon + 1));
            if (EqualsIgnoringCase(name, "content-length")) {
                // Eighteen digits fit in a long long, so the conversion below cannot throw. Signs
                // and inner spaces are refused as well.
                if (value.empty() || value.size() > 18 ||
                    !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return Failure(CURLE_WEIRD_SERVER_REPLY, u"Invalid Content-Length value");
                contentLength = std::stoll(std::string(value));
            } else if (EqualsIgnoringCase(name, "transfer-encoding")) {
                // Only the end of the value is compared, so "gzip, chunked" counts as chunked.
                chunked = value.size() >= 7 && EqualsIgnoringCase(value.substr(value.size() - 7), "chunked");
            }
        }
    }
    // These statuses carry no body, so any length or chunked header is ignored, and so are bytes
    // that follow.
    if (outcome.status == 204 || outcome.status == 304 || outcome.status == 101)
        return outcome;
    // Chunked framing goes before Content-Length when both are given.
    if (chunked)
        return DeliverChunked(rest, receiver, outcome);
    // Bytes beyond the announced length are dropped: a length of 5 with "hello!!" delivers
    // "hello". Without a length, everything up to the close is the body.
    if (contentLength >= 0 && std::uint64_t(contentLength) < rest.size())
        rest = rest.substr(0, std::size_t(contentLength));
    if (!Deliver(rest, receiver))
        return Failure(CURLE_WRITE_ERROR, u"Failure writing output to destination", outcome);
    // A length of 10 with 5 bytes received delivers those 5 and then fails as partial, with the
    // status kept.
    if (contentLength >= 0 && std::uint64_t(contentLength) > rest.size())
        return Failure(CURLE_PARTIAL_FILE, u"transfer closed with outstanding read data remaining", outcome);
    return outcome;
}

} // namespace qorfuzz
