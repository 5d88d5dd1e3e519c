// qorprotosrv: hosts the product's data-source protocols for one client process (and,
// in listen mode, further clients), each served over three connections that the
// client makes after the server has connected back to it.
#include "MainDispatchLoop.h"
#include "MainListenLoopTask.h"
#include "ProtocolServerOptions.h"

#include "qorconnect/ConnectionResolverUtils.h"
#include "qorconnectorsbase/LogCommandObserver.h"
#include "qorconnectorsbase/ProtocolPool.h"
#include "qorconnectorsweb/WdcWebViewBridge.h"
#include "qorcore/AppConfig.h"
#include "qorcore/AppPaths.h"
#include "qorcore/AsyncTaskCancel.h"
#include "qorcore/AsyncTaskSystem.h"
#include "qorcore/CrashHandling.h"
#include "qorcore/DeprecatedAsyncTaskSvc.h"
#include "qorcore/IThreadContext.h"
#include "qorcore/LogImpl.h"
#include "qorcore/PathUtils.h"
#include "qorcore/QorvaneAppOptions.h"
#include "qorcore/TBBInit.h"
#include "qorcore/ThreadContext.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorcoredata/LanguageCode.h"
#include "qorcoreplatform/TLog.h"
#include "qorcoreplatform/TLogger.h"
#include "qorcoreplatform/TSettings.h"
#include "qorcoreplatform/TSystem.h"
#include "qorcorexml/ResourceRegistry.h"
#include "qordatamodel/DataConnectionCustomization.h"
#include "qordatamodel/Preferences.h"
#include "qormixins/DataSourceEnvironment.h"
#include "qormixins/ExternalProtocolServices.h"
#include "qormixins/IExternalProtocolServices.h"
#include "qorquerycache/QueryCacheService.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/StartupTrace.h"
#include "qorsys/StaticRepository.h"
#include "qorsys/TFormat.h"
#include "startup/TStartup.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSource = "modules/connectors/qorprotosrv/main/db/ProtocolServer";
constexpr FeatureFlagId kLogActivityContext = 0x5D240A34;

// Ends the process at once: the fatal line goes to the log (given up to a second to
// reach the disk) and to the standard error stream, so that a failure before the log
// is open is not silent. No stop and no destructor runs.
[[noreturn]] void Fatal(const TString& message, long code = 1)
{
    LogFlush();
    const TString text = TFormat(u"%1 error=%2", message, code);
    LogMessage(TLog::Fatal, text,
               TError::ErrorInfo(QorErrorsError::AutoGen_0xFE41D6FD(), TError::ErrorSource(4), 2));
    std::fprintf(stderr, "qorprotosrv: %s\n", text.toStdString().c_str());
    std::fflush(stderr);
    LogFlushAndWait(1000);
    ::_exit(static_cast<int>(code));
}

// The minimal severity the option LogLevel names. A text that names no severity is
// not taken as "Off" (which would silence the log): it gives info, and `invalid` is set.
TLog::Severity LogLevel(const TString& text, bool& invalid)
{
    const TLog::Severity severity = TLog::SeverityFromString(text);
    invalid = severity == TLog::Off && text.CompareNoCase(TString(u"Off")) != 0;
    return invalid ? TLog::Info : severity;
}

// SIGTERM, SIGINT, SIGHUP (its terminal closed) and SIGPWR (the power failing: the system is going down) stop
// the server in order, as the first client's Goodbye does: one thread of its own takes them (they are blocked
// in every other thread, which all start after it), and signals the process's cancel event, which ends the first
// client's loop; Main then cancels the listen task and runs the stops. A signal that comes before the event
// exists is delivered once Main has made it. One that was ignored when the program started stays ignored.
namespace StopSignals {

struct Stop {
    int signal;
    const char16_t* name;
};
constexpr Stop kStops[] = {{SIGTERM, u"SIGTERM"}, {SIGINT, u"SIGINT"}, {SIGHUP, u"SIGHUP"}, {SIGPWR, u"SIGPWR"}};

// Signals that ask for nothing the server does: SIGUSR1 and SIGUSR2 (a status or a new log file elsewhere),
// SIGALRM and SIGVTALRM (it sets no timers). One sent by mistake, or by another program of this user, ends no
// client's session. SIGXFSZ too, so that a file-size limit makes the write fail, which is reported, rather than
// end the process unseen.
constexpr int kIgnored[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXFSZ};

std::atomic<int> g_received{0};
std::atomic<bool> g_delivered{false};

const char16_t* Name(int signal)
{
    for (const Stop& stop : kStops)
        if (stop.signal == signal)
            return stop.name;
    return u"a stop signal";
}

// Signals the process's cancel event once a stop signal has come and the event exists.
void Deliver()
{
    const int signal = g_received.load();
    if (signal == 0)
        return;
    // The thread that asks has no event of its own: this is the process's.
    const RefCntPtr<AsyncTask::CancelEvent> event = AsyncTask::Cancel::Get();
    if (!event || g_delivered.exchange(true))
        return;
    LogMessage(TLog::Info, TFormat(u"Stopping on %1", TString(Name(signal))));
    event->Signal();
}

bool Received()
{
    return g_received.load() != 0;
}

void Watch()
{
    for (const int signal : kIgnored)
        ::signal(signal, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (const Stop& stop : kStops) {
        // Whoever started the server with a stop signal ignored (nohup, a service manager, a shell's background
        // job) meant it to go on through that signal. It is left as it is: blocked, it would be queued for the
        // watching thread all the same.
        struct sigaction current {};
        if (::sigaction(stop.signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set, stop.signal);
    }
    if (sigisemptyset(&set))
        return;
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        pthread_setname_np(pthread_self(), "qor-stop-signal");
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0)
                continue;
            int none = 0;
            if (g_received.compare_exchange_strong(none, signal))
                Deliver();
        }
    }).detach();
}

} // namespace StopSignals

// The modules this program loads offer their objects to the object factory.
void LoadModules()
{
    Preferences::RegisterWithObjectFactory();
    ExternalProtocolServices::RegisterWithObjectFactory();
}

// Serves the clients and runs the stops; returns the exit status: 0, or 1 when listen mode ended for a failure.
int Main(const std::vector<TString>& args)
{
    // Early steps, unguarded.
    TStartup::DisableShutdownRegistration();
    TStartup::StartICU();
    TStartup::StartAssertHooks(false, true);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

    WdcWebViewBridge* bridge = nullptr;
    bool listenFailed = false;
    {
        ProtocolServerOptions commandLine;
        RefCntPtr<MainListenLoopTask> listenTask;
        try {
            // Stage 1: contexts.
            InitializeStaticRepository();
            InitResourceRegistrationCache();
            IThreadContext::Set(makeRefCnt<ThreadContext>());
            IThreadContext::Current().SetProcessContext(makeRefCnt<ProcessContext>());
            IThreadContext::Current().SetSessionContext(makeRefCnt<SessionContext>());

            // Stage 2: command line, application configuration, data sources.
            SessionContext::GetMutable().GetObservable().AddObserver(LogCommandObserver::Singleton());
            AppConfig& config = AppConfig::GetInstance();
            AppOptions::Map options = config.GetAppOptions();
            commandLine.Parse(args, options);
            AsyncTask::Cancel::Create();
            StopSignals::Deliver();
            const TString webDatasourceDir = options.GetOptionValue(u"WebDatasourceDir", u".");
            TStartup::StartAppConfigForQorprotosrv(TPath(webDatasourceDir));
            config.SetAppOptions(options);
            config.SetEnforceLockLeveling(false);
            config.SetBuildType(1);
            config.SetProductEdition(commandLine.edition);
            config.SetQorvaneSupportPath(GetModuleDirectory(nullptr).Parent().Parent().Parent() / u"qorvane-support");
            config.SetIsExternalProtocolServer(true);
            TStartup::StartRegisterDataSources(false, {});

            // Stage 3: settings, protocol services, Qt.
            TString title = config.GetAppTitle(0);
            if (title.isEmpty())
                title = u"Qorvane";
            TSettings::Configure(title, title, GetAppProductVersion(false));
            config.SetRepositoryLanguage(commandLine.repositoryLanguage);
            if (!commandLine.repositoryPath.isEmpty())
                config.SetUserRepositoryDir(TPath(commandLine.repositoryPath));
            if (!commandLine.driversDirectory.isEmpty())
                config.SetDriversDir(TPath(commandLine.driversDirectory));
            config.SetWebDatasourceDir(TPath(webDatasourceDir));
            IExternalProtocolServices* services = ObjectFactoryUtils::GetExternalProtocolServices();
            if (!services)
                ThrowLogicException(kSource, 831, TString(u"srv"), QorErrorsError::LogicAssert_0xF1162F81());
            const bool webView = config.GetExternalProtocolNeedsWebView();
            services->CreateQtApplication(webView);
            TStartup::StartQt();
            if (webView) {
                bridge = MakeWdcWebViewBridge(nullptr, 0);
                services->SetWebViewBridge(bridge);
            }
            TStartup::SetupDataSourcesEnvironmentVariables();
            TSystem::DoneInitializingEnvironmentVariables();
            if (FeatureFlags::IsOn(kLogActivityContext))
                TLog::ActivityInfoFactory::SetFactoryFunction(&TLog::CreateActivityInfoFromContext);

            // Stage 4: logging, tasks, session services.
            const AppOptions::Map configured = config.GetAppOptions();
            const TPath logFile =
                config.LogGetDir() / TPath(TFormatVerbatim(u"qorprotosrv%1.txt", configured.GetOptionValue(AppOptions::LogID)));
            const TString levelText = configured.GetOptionValue(AppOptions::LogLevel, u"info");
            bool invalidLevel = false;
            LogImpl& log = LogImpl::Get();
            log.SetMinimalAcceptedSeverity(LogLevel(levelText, invalidLevel));
            if (!qorvane::appoptions::SeverityPerLogDetail()) {
                const TString detail = configured.GetOptionValue(AppOptions::LogDetail);
                if (!detail.isEmpty())
                    log.SetDetail(detail);
            }
            log.SetRotateSizeMB(1);
            log.SetMaxBackupFileCount(commandLine.maxLogFiles);
            log.InitializeLoggingChannels(logFile);
            log.WriteHeader(nullptr);
            if (invalidLevel)
                LogMessage(TLog::Info, TFormat(u"An invalid value '%1' was specified for LogLevel. LogLevel reset to 'Info'.",
                                               levelText));
            InitializeAsyncTask(0);
            InitializeTBB(0);
            LogMessage(TString(webView ? u"QT was initialized using QApplication" : u"QT was initialized using QCoreApplication"));
            TStartup::StartSpatialEngine();
            if (commandLine.noLogTruncation)
                LogMessage(TString(u"No log truncation"));
            if (commandLine.maxLogFiles == 0)
                LogMessage(TString(u"Keep all log files"));
            LogMessage(TString(u"WebDatasourceDir: ") + config.GetWebDatasourceDir().NativeString());
            qorvane::appoptions::LogAppOptionsOverrideInfo();
            SessionContext& session = SessionContext::GetMutable();
            session.SetPreferences(ObjectFactoryUtils::CreateIPreferences(true));
            session.SetProtocolPool(ProtocolPool::MakeNew(100, 0));
            session.SetQueryCacheService(
                QueryCacheService::MakeNew(QueryCacheService::Config{.metadataCacheMode = 1, .externalCache = false}, nullptr));

            // Stage 5: database clients, crash handler, the clients.
            session.SetLanguage_deprecated(commandLine.languageCode);
            DeprecatedAsyncTaskSvc::s_optAsyncAllowed = true;
            if (!SetupOracleEnvironment())
                Fatal(u"SetupOracleEnvironment");
            if (!SetupVerticaEnvironment())
                Fatal(u"SetupVerticaEnvironment");
            LogMessage(TLog::Info,
                       TFormat(u"ProtocolServer Main - AppConfig::IsOnlineServer(): %1 GetProductNameForClientInfo(): %2",
                               config.IsOnlineServer() ? 1 : 0,
                               Connect::ConnectionResolverUtils::GetProductNameForClientInfo()));
            SetupAutomaticDataModeler();
            LogFlush();

            const TString dumps =
                configured.GetOptionValue(AppOptions::CrashDumpsDir, config.GetCrashDumpsDefaultDir().NativeString());
            const TString correlationId =
                CrashHandling::StartupCrashHandler(TemporaryDirectory() / u"crashdumps-temp", TPath(dumps),
                                                   log.GetPath(), qorcrash::Options());
            LogMessage(TLog::Info, TFormat(u"crash-dumps-directory: %1", dumps));
            LogMessage(TLog::Info, TFormat(u"crash-correlation-id: %1", correlationId));
            LogFlush();

            if (commandLine.srm)
                (void)qorvane::appoptions::ProtocolServerSrmDisabled();
            if (commandLine.proxyPublicKey.isEmpty())
                ThrowLogicException(kSource, 986, TString(u"proxy public key is empty"),
                                    QorErrorsError::LogicAssert_0x6A3B5542());
            services->SetProxyPublicKey(commandLine.proxyPublicKey);

            if (!commandLine.listen.isEmpty() && !StopSignals::Received()) {
                // The listen task and its clients get an event of their own, so that
                // cancelling them leaves the first client alone.
                AsyncTask::Cancel::CancelEventSetter cancelEvent(makeRefCnt<TCancelEvent>());
                listenTask = makeRefCnt<MainListenLoopTask>(commandLine.listen);
                listenTask->ScheduleExecution(true);
            }

            MainDispatchLoop(commandLine.callback, false);

            if (listenTask) {
                listenTask->Cancel();
                listenFailed = listenTask->Failure().has_value();
                listenTask = nullptr;
            }
        } catch (const QorvaneException& e) {
            Fatal(e.GetConcatenatedMessages());
        } catch (const std::exception& e) {
            Fatal(TString::fromUtf8(e.what(), -1));
        }
    } // the option values and the options map

    // Stops, in their fixed order.
    const auto stop = [](const char* name, const auto& call) {
        StartupTrace::Scope trace(std::string("stop ") + name);
        call();
    };
    if (bridge)
        stop("WdcWebViewBridge", [&] { bridge->Release(); });
    stop("ShutdownCrashHandler", [] { CrashHandling::ShutdownCrashHandler(); });
    stop("DeinitializeAsyncTask", [] { DeinitializeAsyncTask(); });
    stop("DeinitializeTBB", [] { DeinitializeTBB(); });
    stop("LogClose", [] { LogImpl::Get().Close(); });
    stop("CancelSet", [] { AsyncTask::Cancel::Set(nullptr); });
    stop("CleanupThread", [] { IThreadContext::CleanupThread(); });
    stop("StopResourceRegistrationCache", [] { TStartup::StopResourceRegistrationCache(); });
    stop("ShutdownServices", [] {
        if (IExternalProtocolServices* services = ObjectFactoryUtils::GetExternalProtocolServices())
            services->ShutdownServices();
    });
    stop("DeinitializeStaticRepository", [] { DeinitializeStaticRepository(); });
    stop("StopAssertHooks", [] { TStartup::StopAssertHooks(); });
    stop("StopICU", [] { TStartup::StopICU(); });
    return listenFailed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A reader that went away (of the standard error stream, say, when a fatal line is written there) is a
    // failed write, not the end of the process: the fatal line still reaches the log and the exit status is 1.
    ::signal(SIGPIPE, SIG_IGN);
    StopSignals::Watch();
    std::vector<TString> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        args.push_back(TString::fromLocal8Bit(argv[i], -1));
    LoadModules();
    return Main(args);
}
