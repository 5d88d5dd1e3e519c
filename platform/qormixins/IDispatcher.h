#pragma once
// The dispatcher that serves one protocol client for the protocol services: it takes
// the client's requests one at a time until the client is done.

#include "qorsys/RefCount.h"

namespace ExternalProtocol {

class PipeMessageSink;
class PipeMessageSource;

class IDispatcher : public RefCntObject {
public:
    ~IDispatcher() override = default;

    // Handles the client's next request from `request`: the answer goes to `response`,
    // bulk data to `data`. Blocks until a request has arrived. Errors of the
    // connections and of the framing pass through; the client is then lost.
    virtual void ProcessNext(PipeMessageSource& request, PipeMessageSink& response, PipeMessageSink& data) = 0;
    // True once the client is done (it said goodbye, or its work was cancelled).
    virtual bool IsDone() = 0;
    // Ends the client's service; called once, after the last ProcessNext.
    virtual void Finish() = 0;
};

} // namespace ExternalProtocol
