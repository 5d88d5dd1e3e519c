/*
 * Brings logging and metrics up for the process and takes them down again. A start step reads
 * options and settings, configures the process-wide log or metrics manager, and ends by
 * registering its stop, so stops run in the reverse order of the starts. The metrics library
 * reports into the log through two hooks, which is why logging belongs before metrics: the metrics
 * stop then runs while the log is still open. The metrics client and monitor sit in function-local
 * statics that the start step fills and the stop step empties.
 */
#include "startup/TStartup.h"

#include "meterkit/MetricsManager.h"
#include "qorcore/AppConfig.h"
#include "qorcore/AppPaths.h"
#include "qorcore/LogImpl.h"
#include "qorcore/MetricsClient.h"
#include "qorcore/QorvaneAppOptions.h"
#include "qorcore/QorvaneCmdLine.h"
#include "qorcore/TerminateHandling.h"
#include "qorcoreplatform/ObjectFactory.h"
#include "qorcoreplatform/StackTrace.h"
#include "qorcoreplatform/TLogger.h"
#include "qorcoreplatform/TSettings.h"
#include "qormixins/IExternalProtocolServices.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/StartupTrace.h"
#include "qorsys/TFormat.h"

#include <cstdlib>
#include <exception>
#include <unordered_map>

namespace {

// Shared body of StartLogging and StartLoggingForTests; the flag matters only for the protocol
// services block. It registers no stop, which is left to the two callers.
void StartLoggingImpl(int argc, char** argv, bool forTests)
{
    AppConfig& config = AppConfig::GetInstance();
    const AppOptions::Map options = config.GetAppOptions();
    LogImpl& log = LogImpl::Get();

    const TPath logDir = config.LogGetDir();
    const TPath logFile = logDir / TPath(options.GetOptionValue(AppOptions::LogName, config.LogGetDefaultName()));

    // The option wins over the settings store, which wins over "info".
    TString level = u"info";
    // Each lookup takes the value found so far as its default, so a source without an entry passes
    // the earlier one on. With "Debug" in the store and no option given, the level stays "Debug".
    level = TSettings().GetStringValue(37, AppOptions::LogLevel, level);
    level = options.GetOptionValue(AppOptions::LogLevel, level);

    // The parser answers Off both for "Off" and for a text it does not know.
    TLog::Severity severity = TLog::SeverityFromString(level);
    // The bad value is only remembered here, because the log channels are not initialised yet; the
    // message follows once they are.
    bool invalidLevel = false;
    // Tells a real request for Off from a failed parse by looking at the text again. "off"
    // compares equal without regard to case and keeps logging off, while an unknown "loud" also
    // parses as Off but differs, so it becomes Info.
    if (severity == TLog::Off && level.CompareNoCase(TString(u"Off")) != 0) {
        severity = TLog::Info;
        invalidLevel = true;
    }
    log.SetMinimalAcceptedSeverity(severity);
    log.SetRotateSizeMB(config.GetLogFileRotateSizeMB());
    log.SetMaxBackupFileCount(config.GetMaxBackupLogFileCount());

    // A disabling mark for either the application directory or the log directory is enough to
    // leave the channels uninitialised. The rest of the function still runs, so the configuration
    // below is applied in both cases.
    if (!LogIsLoggingDisabled(config.GetApplicationDir()) && !LogIsLoggingDisabled(logDir))
        log.InitializeLoggingChannels(logFile);

    // The level variable still holds the rejected text, so the message can quote it.
    if (invalidLevel)
        LogMessage(TLog::Info, TFormat(u"An invalid value '%1' was specified for LogLevel. LogLevel reset to 'Info'.", level));

    LogMessage(TString(u"Arguments:"));
    // Starts at 0, so the program name is logged too, unlike InitializeMetricsClient, which skips
    // it.
    for (int i = 0; i < argc; ++i) {
        // Values of secret keys never reach the log.
        const TString argument = QorvaneCmdLine::MaskSecretArgument(TString::fromLocal8Bit(argv[i], -1));
        LogMessage(TLog::Info, TFormat(u"  argv[%1]=\"%2\"", i, argument));
    }
    LogMessage(TString());

    // Missing services are an error in a normal process but only a log line when the configuration
    // is in test mode.
    if (forTests) {
        if (IExternalProtocolServices* services = ObjectFactoryUtils::GetExternalProtocolServices())
            services->SetLoggingForTests(true);
        else if (!config.GetTestMode())
            ThrowLogicException("modules/startup/qorstart/main/startup/TStartup_Logging", 96,
                                TString(u"ExternalProtocolServices not registered."));
        else
            LogMessage(TLog::Info, TString(u"ExternalProtocolServices not registered."));
    }

    // An empty detail leaves the log's current setting as it is.
    const TString detail = OptionString(AppOptions::LogDetail);
    if (!detail.isEmpty())
        log.SetDetail(detail);

    config.SetLogCallStack(options.GetOptionValueBool(AppOptions::LogCallStack, false));
    config.SetDbgSvrLogOn(options.GetOptionValueBool(AppOptions::DbgSvrLogOn, false));

    // Without the option the configured path is not touched. A relative value is placed under the
    // log directory, so "odbc" with a log directory of /x/logs gives /x/logs/odbc; an absolute
    // path is used unchanged.
    if (options.IsOptionSet(AppOptions::ODBCTracingName)) {
        TPath tracing(options.GetOptionValue(AppOptions::ODBCTracingName, TString()));
        if (!tracing.IsAbsolute())
            tracing = logDir / tracing;
        config.SetODBCTracingPath(tracing);
    }
}

// The metrics library's message severities, as the product logs them.
void MetricsLoggingHook(Metrics::MetricsManager::LogSeverity code, const std::u16string& message, const TStringCore& detail)
{
    // The message becomes the event's text and the detail travels beside it as the single field
    // "msg".
    const TLog::Object fields(std::map<TString, TString>{{TString(u"msg"), TString(detail)}});
    const TString text(message);
    // The severity is checked first, so no event is built for a level the logger would drop.
    const auto log = [&](TLog::Severity severity) {
        const auto logger = TLog::Logger::Get();
        if (logger->Accepts(severity))
            logger->Log(severity, TLog::Event(text, fields));
    };
    // There is no default branch, so a code outside these five is dropped without a log line.
    switch (code) {
    case Metrics::MetricsManager::Debug: log(TLog::Detail); break;
    // Does not go through the lambda because an error event also carries error information.
    case Metrics::MetricsManager::Error: {
        const auto logger = TLog::Logger::Get();
        if (logger->Accepts(TLog::Error))
            logger->Log(TLog::Error, TLog::Event(text, fields,
                                                 TError::ErrorInfo(QorErrorsError::QormetricsError_0x4f4cde8b(),
                                                                   TError::ErrorSource(2), 2)));
        break;
    }
    case Metrics::MetricsManager::Info: log(TLog::Info); break;
    case Metrics::MetricsManager::Trace: log(TLog::Trace); break;
    case Metrics::MetricsManager::Warning: log(TLog::Info); break; // the library's warnings are informational
    }
}

// Logs at Warn, above the Info that MetricsLoggingHook gives the library's warnings, with the
// captured stack as the event's fields.
void MetricsCallStackHook(const std::string& message)
{
    const std::map<TString, TString> fields = CaptureStackTraceForLogging(false);
    const auto logger = TLog::Logger::Get();
    if (logger->Accepts(TLog::Warn))
        logger->Log(TLog::Warn, TLog::Event(TString::fromStdString(message), TLog::Object(fields)));
}

} // namespace

// The stop is registered after the set-up has succeeded, so an exception from the set-up leaves no
// stop behind.
void TStartup::StartLogging(int argc, char** argv)
{
    StartupTrace::Scope trace("TStartup::StartLogging");
    StartLoggingImpl(argc, argv, false);
    RegisterShutdown(u"StopLogging", &TStartup::StopLogging);
}

void TStartup::StopLogging()
{
    LogImpl::Get().Close();
}

void TStartup::StartLoggingForTests(int argc, char** argv)
{
    StartupTrace::Scope trace("TStartup::StartLoggingForTests");
    StartLoggingImpl(argc, argv, true);
    LogImpl::Get().WriteHeader(nullptr);
    RegisterShutdown(u"StopLoggingForTests", &TStartup::StopLoggingForTests);
}

void TStartup::StopLoggingForTests()
{
    LogImpl::Get().Close();
}

// The cast gives null both when no object was created and when the object lacks this interface.
// StartLoggingImpl treats the two alike, as services that are not registered.
IExternalProtocolServices* ObjectFactoryUtils::GetExternalProtocolServices()
{
    const RefCntPtr<RefCntObject> object = CreateObject(u"QorMixins", u"ExternalProtocolServices");
    // The module keeps the services object alive; the caller does not own it.
    return dynamic_cast<IExternalProtocolServices*>(object.get());
}

// Hands out the owner by reference so that callers can fill or empty it. StartMetrics makes the
// static before it registers its stop at the end, so at normal exit StopMetrics runs while this
// owner still exists.
std::unique_ptr<Metrics::MetricsClient>& TStartup::GetMetricsClient()
{
    static std::unique_ptr<Metrics::MetricsClient> client;
    return client;
}

std::unique_ptr<ScopedMetricsMonitor>& TStartup::GetScopedMetricsMonitor()
{
    static std::unique_ptr<ScopedMetricsMonitor> monitor;
    return monitor;
}

// The arguments, without the program name, are all processed before the client is opened.
void TStartup::InitializeMetricsClient(int argc, char** argv, void (*callback)(int))
{
    auto& client = GetMetricsClient();
    client = std::make_unique<Metrics::MetricsClient>();
    for (int i = 1; i < argc; ++i)
        client->ProcessArgument(std::string(argv[i]));
    client->Open(callback);
}

// Does nothing without a client, so a repeated call has no effect. The client is closed before it
// is destroyed.
void TStartup::ResetMetricsClient()
{
    auto& client = GetMetricsClient();
    if (!client)
        return;
    client->Close();
    client.reset();
}

void TStartup::InitializeScopedMetricsMonitor()
{
    GetScopedMetricsMonitor() = ScopedMetricsMonitor::GetScopedMetricsMonitor();
}

void TStartup::ResetScopedMetricsMonitor()
{
    GetScopedMetricsMonitor().reset();
}

// A terminate handler must not return to its caller, hence the abort at the end.
void TStartup::metrics_terminate()
{
    LogMessage(TLog::Fatal, TString(u"\n\n*** Metrics Terminate handler called.  Calling qorvane_terminate.\n"),
               TError::ErrorInfo(QorErrorsError::AutoGen_0xD6E61D71(), TError::ErrorSource(4), 2));
    TerminateHandling::qorvane_terminate();
    std::abort(); // the routine returns once the dump is written
}

void TStartup::StartMetrics(int argc, char** argv, void (*callback)(int))
{
    StartupTrace::Scope trace("TStartup::StartMetrics");
    auto& manager = Metrics::MetricsManager::GetInstance();
    // The handler is the metrics thread's own: std::set_terminate would replace the
    // handler of every thread of the process.
    manager.SetThreadInitFunction([] { Metrics::MetricsManager::SetThreadTerminateHandler(&TStartup::metrics_terminate); });
    // Both hooks are in place before the manager is enabled and the client opened, so messages
    // from those steps can reach the log.
    manager.SetLoggingFunction(&MetricsLoggingHook);
    manager.SetLogCallStackFunction(&MetricsCallStackHook);

    // A text other than the three below leaves the manager's diagnostic type unchanged.
    const TString type = qorvane::appoptions::MetricsDiagnosticsType();
    LogMessage(TLog::Info, TFormat(u"StartMetrics MetricsDiagnosticType=%1", type));
    if (type == u"Log") {
        LogMessage(TLog::Info, TString(u"Setting MetricsManager::TLSDiagnosticType=Log"));
        manager.SetTLSDiagnosticType(2);
    } else if (type == u"LogCallStack") {
        LogMessage(TLog::Info, TString(u"Setting MetricsManager::TLSDiagnosticType=LogCallStack"));
        manager.SetTLSDiagnosticType(3);
    } else if (type == u"LogicAssert") {
        LogMessage(TLog::Info, TString(u"Setting MetricsManager::TLSDiagnosticType=LogicAssert"));
        manager.SetTLSDiagnosticType(1);
    }

    // The switch affects the manager alone; the client and the monitor are set up either way.
    if (MetricsController::ConfigureMetricsEnabled())
        Metrics::MetricsManager::Enable();
    else
        Metrics::MetricsManager::Disable();

    InitializeMetricsClient(argc, argv, callback);
    LogMessage(TLog::Info, TFormat(u"%1 starting MetricsMonitor.", u"StartMetrics"));
    InitializeScopedMetricsMonitor();
    MetricsUtilsEx::EmitEnvironmentMetrics();
    RegisterShutdown(u"StopMetrics", &TStartup::StopMetrics);
}

// Takes things down from the outside in: the monitor goes first, then the controller is cancelled
// and the client closed, and the manager is flushed last, after its users are gone.
void TStartup::StopMetrics()
{
    ResetScopedMetricsMonitor();
    MetricsController::GetInstance().Cancel();
    ResetMetricsClient();
    Metrics::MetricsManager::ShutdownAndFlush();
}
