#pragma once
// The protocol services of this platform: a small diagnostic protocol over a client's
// three connections. Requests arrive on "request" and are answered on the response
// sink, each a compact JSON object with "op":
//   Echo {"text"}              -> {"op":"Echo","text"}
//   Info                       -> {"op":"Info","fromListener","testMode","edition",
//                                  "language","options","client","clients","proxyKeySet"}
//   GetOption {"key"}          -> {"key","set","value"}
//   IsFeatureOn {"name"}       -> {"name","on"}   (a flag name or hex id)
//   ListConnectionClasses      -> {"classes":[...]} (as registered, in order)
//   SendData {"bytes": N}      -> one message of N bytes on "data", then {"ok":true}
//   Goodbye                    -> {"ok":true}; the client is done
// On "admin", Ping answers {"op":"Pong"}. An unknown op answers {"error":"unknown op"};
// a request that is not such an object, or lacks a field, answers {"error": why}.
// No request touches files or runs anything, and option values of secret keys
// (password, secret, token, credential) are shown as "***".

#include "qormixins/IExternalProtocolServices.h"

#include <QCoreApplication>

#include <atomic>
#include <memory>
#include <mutex>

class ExternalProtocolServices : public IExternalProtocolServices {
public:
    // Offers the process's services object to the object factory under module
    // "QorMixins" and name "ExternalProtocolServices" (what loading the module does).
    static void RegisterWithObjectFactory();
    // Withdraws it; the object itself lives on while someone holds it.
    static void UnregisterFromObjectFactory();
    // The process's services object.
    static RefCntPtr<ExternalProtocolServices> Instance();

    ExternalProtocolServices();
    ~ExternalProtocolServices() override;

    int BeginClient() override;
    bool SetResponseSink(const std::shared_ptr<ExternalProtocol::PipeMessageSink>& sink, int flags) override;
    int ReportConnectionWaitFailure(const TString& what, int code) override;
    RefCntPtr<ExternalProtocol::IDispatcher>
    MakeDispatcher(const std::shared_ptr<ExternalProtocol::PipeMessageSource>& adminIn,
                   const std::shared_ptr<ExternalProtocol::PipeMessageSink>& adminOut,
                   const RefCntPtr<AsyncTask::CancelEvent>& cancel, bool fromListener) override;
    void CreateQtApplication(bool webView) override;
    void ShutdownServices() override;
    void SetWebViewBridge(WdcWebViewBridge* bridge) override;
    void SetLoggingForTests(bool on) override;
    void SetProxyPublicKey(const TString& key) override;

    bool IsLoggingForTests() const { return m_loggingForTests.load(); }
    bool HasProxyPublicKey() const;
    WdcWebViewBridge* GetWebViewBridge() const;
    // Clients whose dispatcher exists right now.
    int ActiveClients() const { return m_activeClients.load(); }
    bool IsShutDown() const { return m_shutDown.load(); }

    // Kept by each dispatcher while it lives, so that ActiveClients counts it.
    class ClientLease {
    public:
        explicit ClientLease(ExternalProtocolServices& services);
        ~ClientLease();
        ClientLease(const ClientLease&) = delete;
        ClientLease& operator=(const ClientLease&) = delete;

    private:
        RefCntPtr<ExternalProtocolServices> m_services;
    };

private:
    mutable std::mutex m_mutex;
    std::atomic<int> m_clientsBegun{0};
    std::atomic<int> m_activeClients{0};
    std::atomic<int> m_waitFailures{0};
    std::atomic<bool> m_loggingForTests{false};
    std::atomic<bool> m_shutDown{false};
    TString m_proxyPublicKey;
    WdcWebViewBridge* m_webViewBridge = nullptr;
    std::unique_ptr<QCoreApplication> m_application;
};
