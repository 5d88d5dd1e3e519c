/*
 * Holds the process-wide state behind the protocol services and makes one dispatcher for each
 * client. BeginClient, SetResponseSink and MakeDispatcher are linked only by a thread-local client
 * number, so for one client they must run on the same thread and in that order. Counters and flags
 * are atomics; the mutex guards the Qt application, the web-view bridge pointer and the proxy key.
 */
#include "qormixins/ExternalProtocolServices.h"

#include "qorcoreplatform/ObjectFactory.h"
#include "qorcoreplatform/TFile.h"
#include "qorcoreplatform/TLogger.h"
#include "qormixins/DiagnosticDispatcher.h"
#include "qorsys/TFormat.h"

#include <QApplication>

#include <cstdlib>
#include <string>

namespace {

// The client that BeginClient started on the calling thread, until MakeDispatcher
// takes it over. Its responses go to the sink that ProcessNext is handed.
thread_local int t_pendingClient = 0;

bool HasDisplay()
{
    // A variable that is set but empty counts as no display, hence the test of the first character
    // after the null test.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

} // namespace

void ExternalProtocolServices::RegisterWithObjectFactory()
{
    ObjectFactory::Register(u"QorMixins", u"ExternalProtocolServices",
                            [] { return RefCntPtr<RefCntObject>(Instance().get()); });
}

void ExternalProtocolServices::UnregisterFromObjectFactory()
{
    ObjectFactory::Unregister(u"QorMixins", u"ExternalProtocolServices");
}

RefCntPtr<ExternalProtocolServices> ExternalProtocolServices::Instance()
{
    // The module keeps its services object until the process ends.
    static auto* instance = new RefCntPtr<ExternalProtocolServices>(makeRefCnt<ExternalProtocolServices>());
    // The static pointer is itself never deleted, so its reference is never dropped and static
    // destruction at exit does not reach the object. Its Qt application is therefore destroyed by
    // ShutdownServices.
    return *instance;
}

ExternalProtocolServices::ExternalProtocolServices() = default;

ExternalProtocolServices::~ExternalProtocolServices() = default;

int ExternalProtocolServices::BeginClient()
{
    // Numbers start at 1, which leaves 0 free to mean that no client is pending on this thread.
    t_pendingClient = ++m_clientsBegun;
    return t_pendingClient;
}

bool ExternalProtocolServices::SetResponseSink(const std::shared_ptr<ExternalProtocol::PipeMessageSink>& sink, int)
{
    // The sink is not stored here. A call after MakeDispatcher returns false, because the pending
    // number has been taken by then.
    return sink && t_pendingClient != 0;
}

int ExternalProtocolServices::ReportConnectionWaitFailure(const TString& what, int code)
{
    const int failures = ++m_waitFailures;
    LogMessage(TLog::Warn, TFormat(u"Protocol services: %1 failed (code %2); accepting anyway", what, code));
    return failures;
}

RefCntPtr<ExternalProtocol::IDispatcher>
ExternalProtocolServices::MakeDispatcher(const std::shared_ptr<ExternalProtocol::PipeMessageSource>& adminIn,
                                         const std::shared_ptr<ExternalProtocol::PipeMessageSink>& adminOut,
                                         const RefCntPtr<AsyncTask::CancelEvent>& cancel, bool fromListener)
{
    // Without a BeginClient on this thread a fresh number is drawn, so numbers stay unique. The
    // pending number is then cleared so that a reused thread does not pass it on: after
    // BeginClient returned 3, the first call makes client 3 and a second call draws a new number.
    const int client = t_pendingClient != 0 ? t_pendingClient : ++m_clientsBegun;
    t_pendingClient = 0;
    return makeRefCnt<DiagnosticDispatcher>(RefCntPtr<ExternalProtocolServices>(this), client, fromListener, adminIn,
                                            adminOut, cancel);
}

void ExternalProtocolServices::CreateQtApplication(bool webView)
{
    std::lock_guard lock(m_mutex);
    // Qt allows one application object at a time, so an existing one is kept whoever made it, even
    // if it is of the other kind.
    if (QCoreApplication::instance())
        return;
    // The arguments must outlive the application object.
    static std::string programName = ExecutablePath().Filename().ToUtf8();
    // Qt takes argc by reference and may remove arguments it recognises, so both are writable
    // statics; the null ends the array as in main.
    static char* argv[] = {programName.data(), nullptr};
    static int argc = 1;
    if (webView) {
        // Without a display the widgets draw off screen rather than fail to start.
        if (!HasDisplay() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // Qt picks its platform plug-in while this constructor runs, so QT_QPA_PLATFORM must be
        // set before it.
        m_application = std::make_unique<QApplication>(argc, argv);
    } else {
        m_application = std::make_unique<QCoreApplication>(argc, argv);
    }
}

void ExternalProtocolServices::ShutdownServices()
{
    // Declared outside the locked block so that the application is destroyed after the mutex is
    // released. Code run by its destruction can then call back into this object without
    // deadlocking on the non-recursive mutex.
    std::unique_ptr<QCoreApplication> application;
    {
        std::lock_guard lock(m_mutex);
        if (m_shutDown.exchange(true))
            return;
        application = std::move(m_application);
        m_webViewBridge = nullptr;
    }
    application.reset();
}

void ExternalProtocolServices::SetWebViewBridge(WdcWebViewBridge* bridge)
{
    std::lock_guard lock(m_mutex);
    m_webViewBridge = bridge;
}

void ExternalProtocolServices::SetLoggingForTests(bool on)
{
    m_loggingForTests = on;
}

void ExternalProtocolServices::SetProxyPublicKey(const TString& key)
{
    std::lock_guard lock(m_mutex);
    m_proxyPublicKey = key;
}

bool ExternalProtocolServices::HasProxyPublicKey() const
{
    std::lock_guard lock(m_mutex);
    // An empty key counts as none, so setting an empty key withdraws an earlier one.
    return !m_proxyPublicKey.isEmpty();
}

WdcWebViewBridge* ExternalProtocolServices::GetWebViewBridge() const
{
    std::lock_guard lock(m_mutex);
    return m_webViewBridge;
}

ExternalProtocolServices::ClientLease::ClientLease(ExternalProtocolServices& services) : m_services(&services)
{
    ++m_services->m_activeClients;
}

ExternalProtocolServices::ClientLease::~ClientLease()
{
    // The body runs before the member m_services is released, so the counter still exists even if
    // this lease holds the last reference.
    --m_services->m_activeClients;
}
