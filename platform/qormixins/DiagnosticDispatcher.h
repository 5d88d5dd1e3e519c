#pragma once
// The dispatcher of the diagnostic protocol (see ExternalProtocolServices.h) for one
// client. Requests are handled on the caller's thread, one per ProcessNext; the admin
// connection is answered on a thread of the dispatcher's own, from construction until
// Finish, so that a Ping is answered while a request is under way.

#include "qormixins/ExternalProtocolServices.h"
#include "qormixins/IDispatcher.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

class DiagnosticDispatcher final : public ExternalProtocol::IDispatcher {
public:
    // What one request asks of the dispatcher.
    struct Reply {
        std::string response;      // the JSON text for the response sink
        std::size_t dataBytes = 0; // bytes to send on the data connection first (0: none)
        bool done = false;         // the client said goodbye
    };

    DiagnosticDispatcher(RefCntPtr<ExternalProtocolServices> services, int client, bool fromListener,
                         std::shared_ptr<ExternalProtocol::PipeMessageSource> adminIn,
                         std::shared_ptr<ExternalProtocol::PipeMessageSink> adminOut,
                         RefCntPtr<AsyncTask::CancelEvent> cancel);
    ~DiagnosticDispatcher() override;

    // Nothing is read once the cancel event is signalled: the client is done then.
    void ProcessNext(ExternalProtocol::PipeMessageSource& request, ExternalProtocol::PipeMessageSink& response,
                     ExternalProtocol::PipeMessageSink& data) override;
    bool IsDone() override { return m_done.load(); }
    // Stops answering the admin connection (closing it) and waits for the admin thread.
    void Finish() override;

    // The reply to one request message of the request connection.
    Reply Handle(std::string_view request) const;
    // The reply to one message of the admin connection.
    static std::string HandleAdmin(std::string_view request);
    // Byte `offset` of every data message: offset mod 251, so that a piece sent at the
    // wrong place shows.
    static char DataByte(std::size_t offset) { return static_cast<char>(offset % 251); }

private:
    void ServeAdmin();
    void StopAdmin();

    RefCntPtr<ExternalProtocolServices> m_services;
    ExternalProtocolServices::ClientLease m_lease;
    const int m_client;
    const bool m_fromListener;
    std::shared_ptr<ExternalProtocol::PipeMessageSource> m_adminIn;
    std::shared_ptr<ExternalProtocol::PipeMessageSink> m_adminOut;
    RefCntPtr<AsyncTask::CancelEvent> m_cancel;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_stopping{false};
    std::thread m_adminThread;
};
