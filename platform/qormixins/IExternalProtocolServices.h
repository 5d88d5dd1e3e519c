#pragma once
// The protocol services object that the module "QorMixins" offers to the object
// factory as "ExternalProtocolServices". The protocol server drives it: for each
// client it begins the client, hands over the response sink and has a dispatcher
// made; once per process it has the Qt application made, hands over the web-view
// bridge and the proxy public key, and shuts the services down at the end.
// Several clients are served at once, so every operation is safe from any thread.

#include "qorcore/AsyncTaskCancel.h"
#include "qormixins/IDispatcher.h"
#include "qorsys/RefCount.h"
#include "qorsys/TString.h"

#include <memory>

class WdcWebViewBridge;

namespace ExternalProtocol {
class PipeMessageSink;
class PipeMessageSource;
} // namespace ExternalProtocol

class IExternalProtocolServices : public RefCntObject {
public:
    ~IExternalProtocolServices() override = default;

    // A new client is being served on the calling thread; returns its number (1, 2, ...).
    virtual int BeginClient() = 0;
    // The sink on which the calling thread's client receives responses; `flags` 0.
    // Returns whether a client was begun on this thread to take it.
    virtual bool SetResponseSink(const std::shared_ptr<ExternalProtocol::PipeMessageSink>& sink, int flags) = 0;
    // A wait for a client's connection ended without one; `what` names the wait.
    // Returns how many such failures were reported in the process so far.
    virtual int ReportConnectionWaitFailure(const TString& what, int code) = 0;
    // The dispatcher for the calling thread's client, with its admin connection's
    // source and sink; `cancel` (may be null) ends the client's service when signalled.
    virtual RefCntPtr<ExternalProtocol::IDispatcher>
    MakeDispatcher(const std::shared_ptr<ExternalProtocol::PipeMessageSource>& adminIn,
                   const std::shared_ptr<ExternalProtocol::PipeMessageSink>& adminOut,
                   const RefCntPtr<AsyncTask::CancelEvent>& cancel, bool fromListener) = 0;

    // Makes the process's Qt application object: a widget application when `webView`
    // is set, a core application otherwise. Call on the main thread.
    virtual void CreateQtApplication(bool webView) = 0;
    // Ends the services, the Qt application object included. Call once, on the main
    // thread, after every client is done.
    virtual void ShutdownServices() = 0;
    // The bridge for web views (null: none). The caller keeps owning it.
    virtual void SetWebViewBridge(WdcWebViewBridge* bridge) = 0;
    // Switches the services' logging for test programs on or off.
    virtual void SetLoggingForTests(bool on) = 0;
    // The public key with which the services' proxy is reached.
    virtual void SetProxyPublicKey(const TString& key) = 0;
};
