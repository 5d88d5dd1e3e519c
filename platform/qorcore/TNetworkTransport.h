#pragma once
// How a request travels: the swappable part of the network layer. A transport sends one
// request and hands the response to the reply as an HTTP/1.1 client receives it; the
// reply keeps what arrives and decides what it means (status, error text, caps), so
// every transport gives the same reply for the same response bytes. Programs use libcurl
// (Curl()); a test or a fuzz target may install another for the whole process
// (TNetworkAccessManager::SetTransport).

#include "qorcore/TNetworkReply.h"
#include "qorcore/TNetworkRequest.h"
#include "qorsys/TString.h"

#include <cstddef>
#include <memory>

class TNetworkSession;

class TNetworkTransport {
public:
    virtual ~TNetworkTransport() = default;

    // One request to send.
    struct Request {
        TNetworkReply::Operation operation;
        const TNetworkRequest& request;
        const TNetworkReply::Settings& settings;
        // Whose connections the request may reuse; may be null.
        TNetworkSession* session;
        // The body's length (Post and Put; 0 for Get), read through Receiver::ReadBody.
        long long bodyLength;
        // The most the exchange may take, in ms; negative for no limit (never 0).
        long long timeoutMs;
    };

    // The reply's side of the exchange.
    class Receiver {
    public:
        static constexpr std::size_t kAbort = static_cast<std::size_t>(-1);

        // Up to `size` bytes of the request body into `out`; 0 at its end, kAbort when
        // the body failed (the transfer is then abandoned).
        virtual std::size_t ReadBody(char* out, std::size_t size) = 0;
        // Starts the body again `offset` bytes after its start, to send it once more;
        // false when it cannot.
        virtual bool RewindBody(long long offset) = 0;
        // One header line as received, with its line end: each response's status line
        // ("HTTP/...", which begins a new response: an interim one, a proxy's, an
        // authentication round), its header lines and the blank line after them. False
        // stops the transfer.
        virtual bool ReceiveHeader(const char* line, std::size_t size) = 0;
        // The next piece of the final response's body (transfer coding removed). False
        // stops the transfer.
        virtual bool ReceiveBody(const char* data, std::size_t size) = 0;

    protected:
        ~Receiver() = default;
    };

    // How the exchange ended.
    struct Outcome {
        // 0 when a response arrived whole; otherwise the libcurl error code that names
        // the failure (CURLE_WRITE_ERROR when the receiver stopped the transfer).
        int code = 0;
        // The failure's cause, for messages; empty without one.
        TString cause;
        // The time limit passed first (code and status do not count then).
        bool timedOut = false;
        // The status of the final response (0 when none arrived).
        int status = 0;
    };

    // Sends the request and receives the response, in the calling thread.
    virtual Outcome Perform(const Request& request, Receiver& receiver) = 0;

    // The libcurl transport (one for the process).
    static std::shared_ptr<TNetworkTransport> Curl();
};
