// The entry of qorcrashreporter: one process runs one command. Every failure that
// escapes becomes an exit status, chosen by the kind of failure: 254 another instance
// holds a lock, 253 a file, directory or link was not found or could not be moved, 252
// another path error, 255 anything else (a bad command line among them).

#include "Config.h"
#include "ConfigOverrides.h"
#include "CrashSimulation.h"
#include "ErrorReportingClientFactory.h"
#include "Jvm.h"
#include "Logger.h"
#include "MetadataOverrides.h"
#include "OptionsParser.h"
#include "qorcore/AppConfig.h"
#include "qorcore/AppOptions.h"
#include "qorcore/AssertHooks.h"
#include "qorcore/CrashHandling.h"
#include "qorcore/PathUtils.h"
#include "qorcore/QorvaneRepository.h"
#include "qorcore/TDirectoryLocks.h"
#include "qorcore/TLockFile.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorcoreplatform/TFile.h"
#include "qorcoreplatform/TSettings.h"
#include "qorcoreplatform/TSystem.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/TFormat.h"
#include "startup/TStartup.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace QorErrorReporting;

namespace {

const TString ApplicationName = u"qorcrashreporter";
const TString DefaultLogFileName = ApplicationName + u".txt";
const char* const kQorCrashVersion = "v2.62.0";
const TString LockFileName = u"qorcrashreporter.lock";
// In the account's state directory: where every run of this user, whatever its
// configuration, finds the locks of the dump directories.
const TString DumpDirectoryLocksName = u"qorcrashreporter-locks";
const TString DumpDirectoryWhat = u"dump directory";
// Uploads run behind whatever the machine is doing.
constexpr int kUploadNiceLevel = 10;
constexpr int kSettingsGroupRepository = 10;

// The directories the driver settles, in the order it settles them.
struct AppDirectories {
    TPath logDirectory;
    TPath tempDumpDirectory;
    TPath dumpDirectory;
};

TError::ErrorInfo SiteInfo(QorvaneError error)
{
    return TError::ErrorInfo(std::move(error), TError::ErrorSource::Application, 2);
}

TString GetVersionInfo()
{
    return u"Version: " + Config::GetInstance()->GetBuildVersion() + u" \nQorCrash: " + TString(kQorCrashVersion);
}

void WriteOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Before the log file starts the logger writes to standard output, where the failure
// has just been written; logging it again would print it twice.
bool LogStarted()
{
    return !Logger::GetPath().IsEmpty();
}

// Enables (or disables) each named flag in order; an unknown name stops the walk and
// leaves the flags before it switched.
void SwitchFeatures(const TString& names, bool enable)
{
    if (names.isEmpty())
        return;
    for (const QString& name : names.split(u',', Qt::SkipEmptyParts)) {
        const FeatureFlagId id = GetDefaultFeatureIdLookup().GetId(name);
        if (id == 0) {
            throw QorvaneException(
                TFormat(u"Failed to find registered feature flag for feature name '%1'", name),
                SiteInfo(enable ? QorErrorsError::AutoGen_0xC6F438FD() : QorErrorsError::AutoGen_0x820ec913()));
        }
        FeatureFlags::GetMutable().Set(id, enable);
    }
}

AppDirectories SettleDesktopDirectories(const OptionsParser& parser, const CommandOptions& options)
{
    AppConfig& appConfig = AppConfig::GetInstance();
    const DesktopOptions& desktop = parser.GetDesktopOptions();
    appConfig.SetProductEdition(1);
    appConfig.SetRepositoryLanguage(desktop.repositoryLanguage);

    TPath repository = desktop.repositoryPath;
    if (repository.IsEmpty()) {
        repository = TSettings().GetStringValue(kSettingsGroupRepository, u"Repository", TString());
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (repository.IsEmpty() && !documents.isEmpty())
            repository = JoinPath(TPath(documents),
                                  QorvaneRepository::GetDirectoryName(0, desktop.repositoryLanguage));
    }
    appConfig.SetUserRepositoryDir(repository);

    AppDirectories dirs;
    dirs.logDirectory = appConfig.LogGetDir();
    // Made when missing, as for the server, so that the log of a fresh account can open.
    CreateDirectory(dirs.logDirectory);
    dirs.dumpDirectory = !options.crashDumpsDir.isEmpty()
                             ? TPath(options.crashDumpsDir)
                             : appConfig.GetAppOptions().GetOptionPath(AppOptions::CrashDumpsDir,
                                                                      appConfig.GetCrashDumpsDefaultDir());
    dirs.tempDumpDirectory = !options.crashDumpsTempDir.isEmpty() ? TPath(options.crashDumpsTempDir)
                                                                  : TemporaryDirectory() / TPath(u"crashdumps-temp");
    return dirs;
}

AppDirectories SettleServerDirectories(const OptionsParser& parser, const CommandOptions& options)
{
    AppDirectories dirs;
    dirs.logDirectory = Config::GetInstance()->LogDirectory();
    if (!PathExists(dirs.logDirectory)) {
        try {
            CreateDirectory(dirs.logDirectory);
        } catch (const QorvaneException&) {
            throw QorvaneException(TFormat(u"Failed to create logs directory '%1'. Please run %2 from a directory for "
                                           u"which the user has write permissions.",
                                           dirs.logDirectory.NativeString(), parser.ExecutableName()),
                                   SiteInfo(QorErrorsError::AutoGen_0xC6F4C65C()));
        }
    }
    dirs.dumpDirectory = !options.crashDumpsDir.isEmpty() ? TPath(options.crashDumpsDir)
                                                          : Config::GetInstance()->CrashDumpDirectories().front();
    dirs.tempDumpDirectory = !options.crashDumpsTempDir.isEmpty() ? TPath(options.crashDumpsTempDir)
                                                                  : dirs.dumpDirectory / TPath(u"temp");
    return dirs;
}

// The exit hook: the start-up services stop first, the log last, so their stops are logged.
void Shutdown()
{
    TStartup::Stop();
    Logger::StopLogging();
}

// Loads a JVM into this process, so that a crash also leaves the JVM's fatal-error log
// in the dump directory. The JVM lives until the process exits.
void LoadJvmInCrashSimulation(const TPath& jvmLibrary, const TPath& dumpDirectory)
{
    Logger::Log(TLog::Info, u"Loading the JVM");
    // "%%p" becomes "%p", which the JVM replaces with its process id.
    const TString errorFileName =
        TFormatVerbatim(u"hs_err_%1_pid_%%p.%2.log", ApplicationName, TUUID::CreateUUID().ToString(1));
    const TPath errorFile = dumpDirectory / TPath(errorFileName);
    const std::vector<std::string> options = {"-XX:ErrorFile=" + errorFile.NativeBytes()};

    static RunJavaUtils::Logger s_jvmLogger(true, RunJavaUtils::INFO);
    static std::optional<Jvm> s_jvm;
    if (s_jvm)
        return;
    const TinyPath::path library(jvmLibrary.NativeBytes());
    // The JVM installs signal handlers of its own; the crash handler stays in front of
    // them, so that a crash leaves both our dump and the JVM's error log.
    CrashHandling::InstallForeignSignalHandlers([&] { s_jvm.emplace(library, options, s_jvmLogger); });
}

void RunCrashSimulation(const SimulateCrashOptions& options, const TPath& dumpDirectory)
{
    if (!options.jvmLibraryPath.IsEmpty())
        LoadJvmInCrashSimulation(options.jvmLibraryPath, dumpDirectory);
    Logger::SetContext(u"crash-simulation");
    // Running out of memory needs all the room there is.
    if (options.crashType != CrashType::OutOfMemory)
        CrashSimulation::AllocateHeapMemory(options.minCrashSizeKB, options.writeIncompressibleData);
    if (options.rotateLogTimesBeforeCrash > 0)
        CrashSimulation::SimulateLogRotation(options.rotateLogTimesBeforeCrash);
    if (options.acquireHeapLock)
        CrashSimulation::AcquireHeaplock();
    Logger::Log(TLog::Fatal, u"This is a simulated crash for testing purposes!",
                SiteInfo(QorErrorsError::AutoGen6874_0x2EEA6078()));

    switch (options.crashType) {
    case CrashType::AccessViolation:
        CrashSimulation::PerformAccessViolation();
    case CrashType::LogicAssertFailure:
        InitializeAssertHooks(true, true);
        // The line the product's own assertion names, whatever line this call is on.
        ThrowLogicException("modules/server/qorcrashreporter/main/main", 272, u"undefined",
                            QorErrorsError::LogicAssert_0x9FE4A633());
    case CrashType::OutOfMemory:
        CrashSimulation::RunOutOfMemory();
        CrashSimulation::PerformAccessViolation();
    case CrashType::StackOverflow:
        CrashSimulation::OverflowStack(1);
        break;
    case CrashType::MultipleCrashes:
        CrashSimulation::PerformMultipleAsyncCrashes(3);
        break;
    }
}

[[noreturn]] void WriteMinidumpAndExit()
{
    Logger::SetContext(u"minidump-write");
    Logger::Log(TLog::Warn, u"Writing process minidump...");
    Logger::Flush();
    if (!CrashHandling::WriteDump())
        throw QorvaneException(u"Writing the process minidump failed.");
    Logger::Log(TLog::Warn, u"Minidump write completed successfully.");
    std::exit(0);
}

void RunCommand(const OptionsParser& parser, const CommandOptions& options, const AppDirectories& dirs)
{
    switch (options.command) {
    case CommandType::SendCrashes: {
        ::setpriority(PRIO_PROCESS, ::getpid(), kUploadNiceLevel);
        Logger::SetContext(u"crashes-upload");
        // The log directory's lock is already held (see Run); the client takes the data
        // directory's before it looks at a package: two uploads of the same packages never
        // overlap, whichever configurations the two runs read. The dump directories are
        // locked too, before anything else: two configurations of this user with data
        // directories of their own that share a dump directory never package and send one
        // crash twice. Their locks lie in this user's own directory, not in the dump
        // directories, where any user who may read them could take them.
        const std::vector<TPath> dumpDirectories = Config::GetInstance()->CrashDumpDirectories();
        for (const TPath& directory : dumpDirectories)
            RefuseNonDirectory(directory, DumpDirectoryWhat);
        const TDirectoryLocks dumpDirectoryLocks(dumpDirectories, AppConfig::StateGetDir() / TPath(DumpDirectoryLocksName));
        bool uploadFullDumps = parser.GetSendCrashesOptions();
        auto client = ErrorReportingClientFactory::CreateCrashUploadingClient(uploadFullDumps,
                                                                               options.configFile.NativeString());
        client->Run();
        client.reset();
        break;
    }
    case CommandType::SendLogs: {
        ::setpriority(PRIO_PROCESS, ::getpid(), kUploadNiceLevel);
        Logger::SetContext(u"logs-upload");
        const SendLogsOptions& logs = parser.GetSendLogsOptions();
        auto client = ErrorReportingClientFactory::CreateZippedLogsUploadingClient(
            logs.logsType, logs.zippedLogsFile, logs.emailAddresses, logs.supportCaseNumber, logs.podId,
            logs.domainName, options.configFile.NativeString());
        client->Run();
        client.reset();
        break;
    }
    case CommandType::SimulateCrash:
        RunCrashSimulation(parser.GetSimulateCrashOptions(), dirs.dumpDirectory);
        break;
    case CommandType::WriteMinidump:
        WriteMinidumpAndExit();
    default:
        break;
    }
}

// A command line the parser refused: its message and the help text, the user's own
// arguments and our text, shown as written (several lines).
struct CommandLineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

OptionsParser ParseCommandLine(int argc, char** argv)
{
    try {
        return OptionsParser(argc, argv);
    } catch (const std::exception& e) {
        throw CommandLineError(e.what());
    }
}

int Run(int argc, char** argv)
{
    try {
        QCoreApplication application(argc, argv);
        const OptionsParser parser = ParseCommandLine(argc, argv);
        const CommandOptions options = parser.GetCommandOptions();

        if (options.command == CommandType::Version) {
            WriteOut(GetVersionInfo().toStdString() + "\n");
            return 0;
        }
        if (options.command == CommandType::Help) {
            WriteOut(parser.HelpMessage());
            return 0;
        }

        // Every enable is applied before the first disable.
        SwitchFeatures(options.featuresToEnable, true);
        SwitchFeatures(options.featuresToDisable, false);

        Config::GetInstance()->Initialize(options.configFile);
        AppConfig::GetInstance().SetBuildType(1);
        if (options.source != SourceType::Desktop)
            AppConfig::GetInstance().SetProductEdition(4);

        const AppDirectories dirs = options.source == SourceType::Desktop ? SettleDesktopDirectories(parser, options)
                                                                          : SettleServerDirectories(parser, options);

        // "send-crashes" holds its lock for the whole run (released after the client) and
        // takes it before the log file is opened: opening truncates the file, and while
        // another instance holds the lock that file is the other instance's log.
        std::optional<TLockFile> lock;
        std::exception_ptr lockFailure;
        bool lockHeldElsewhere = false;
        if (options.command == CommandType::SendCrashes) {
            try {
                lock.emplace(dirs.logDirectory / TPath(LockFileName));
            } catch (const TLockFile::HeldElsewhere&) {
                lockFailure = std::current_exception();
                lockHeldElsewhere = true;
            } catch (const TPath::Exception&) {
                lockFailure = std::current_exception();
            }
        }

        const TPath logFile = dirs.logDirectory / TPath(DefaultLogFileName);
        if (lockHeldElsewhere)
            Logger::StartLoggingAppending(logFile);
        else
            Logger::StartLogging(logFile, std::uint64_t(std::int64_t(options.rotateLogIntervalSeconds)));
        Logger::WriteConsoleLine(stdout, TFormat(u"Log file located at %1", Logger::GetPath().NativeString()));
        if (lockFailure) {
            // Reported under the upload's activity, as if the lock had been taken in its turn.
            Logger::SetContext(u"crashes-upload");
            std::rethrow_exception(lockFailure);
        }

        // A dump directory that is a file can hold no dump: said once, before the crash
        // handler would choose a place of its own beside it.
        RefuseNonDirectory(dirs.dumpDirectory, DumpDirectoryWhat);
        const TString correlationId = CrashHandling::StartupCrashHandler(dirs.tempDumpDirectory, dirs.dumpDirectory,
                                                                         Logger::GetPath(), qorcrash::Options());
        Logger::LogEvent(TLog::Info, u"crash-reporting",
                         {{u"crash-dumps-directory", dirs.dumpDirectory.NativeString()},
                          {u"crash-correlation-id", correlationId}});
        Logger::Flush();
        Logger::SetContext(u"crash-reporting");
        Logger::Log(TLog::Info, GetVersionInfo());

        // Only now: the dump-directory override must not move our own crash handler's dumps.
        MetadataOverrides::GetInstance()->Initialize(parser.GetMetadataOptions());
        ConfigOverrides::GetInstance()->Initialize(parser.GetConfigOverrideOptions());
        TStartup::StartCancelMgr();
        std::atexit(Shutdown);

        RunCommand(parser, options, dirs);
        return 0;
    } catch (const TLockFile::HeldElsewhere& e) {
        // Told by the kind of failure: a path in the text may hold any word.
        Logger::Log(TLog::Warn, TFormat(u"Another instance of QorCrashReporter is still running. This instance will "
                                        u"exit. Exception message: %1",
                                        e.CollateMessagesForLog()));
        return -2;
    } catch (const TPath::NotFoundOrUnmovable& e) {
        Logger::Log(TLog::Warn, TFormat(u"QorCrashReporter could not find or move file, directory, or link. This "
                                        u"instance will exit. Exception message: %1",
                                        e.CollateMessagesForLog()));
        return -3;
    } catch (const TPath::Exception& e) {
        Logger::Log(TLog::Warn, TFormat(u"Unexpected TPath error. This instance will exit. Exception message: %1",
                                        e.CollateMessagesForLog()));
        return -4;
    } catch (const QorvaneException& e) {
        const TString message = e.CollateMessagesForLog();
        Logger::WriteConsoleLine(stdout, message);
        if (LogStarted())
            Logger::Log(TLog::Fatal, message, SiteInfo(QorErrorsError::AutoGenEAE8_0x2EEAB60D()));
        return -1;
    } catch (const CommandLineError& e) {
        WriteOut(std::string(e.what()) + "\n");
        return -1;
    } catch (const std::exception& e) {
        // Not a message of ours: whatever it quotes is shown escaped, line feeds included.
        const TString message = TString::fromUtf8(e.what()).Shown();
        Logger::WriteConsoleLine(stdout, message);
        if (LogStarted())
            Logger::Log(TLog::Fatal, message, SiteInfo(QorErrorsError::AutoGen954E_0x2EEAFF05()));
        return -1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int result = Run(argc, argv);
    if (TSystem::BeingDebugged()) {
        WriteOut("Press return to exit. (Waiting since debugger is attached)\n");
        TSystem::Sleep(500);
        std::getchar();
    }
    return result;
}
