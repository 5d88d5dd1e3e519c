// The entry of qorcrashreporter: one process runs one command. Every failure that
// escapes becomes an exit status: 254 another instance holds the lock, 253 a file,
// directory or link was not found or could not be moved, 252 another path error,
// 255 anything else (a bad command line among them).

#include "Config.h"
#include "Logger.h"
#include "OptionsParser.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/TFormat.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>
#include <string>

using namespace QorErrorReporting;

namespace {

const char* const kQorCrashVersion = "v2.62.0";

TString GetVersionInfo()
{
    return u"Version: " + Config::GetInstance()->GetBuildVersion() + u" \nQorCrash: " + TString(kQorCrashVersion);
}

void WriteOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

const char* CommandWord(CommandType command)
{
    switch (command) {
    case CommandType::SendCrashes: return "send-crashes";
    case CommandType::SendLogs: return "send-logs";
    case CommandType::SimulateCrash: return "simulate-crash";
    case CommandType::WriteMinidump: return "write-dump";
    default: return "";
    }
}

// Before the log file starts the logger writes to standard output, where the failure
// has just been written; logging it again would print it twice.
bool LogStarted()
{
    return !Logger::GetPath().IsEmpty();
}

int Run(int argc, char** argv)
{
    try {
        QCoreApplication application(argc, argv);
        const OptionsParser parser(argc, argv);
        const CommandOptions options = parser.GetCommandOptions();

        if (options.command == CommandType::Version) {
            WriteOut(GetVersionInfo().toStdString() + "\n");
            return 0;
        }
        if (options.command == CommandType::Help) {
            WriteOut(parser.HelpMessage());
            return 0;
        }

        Config::GetInstance()->Initialize(options.configFile);

        // The commands themselves are not part of this build yet: say so rather than
        // report a success that did nothing.
        throw std::runtime_error(std::string("The command '") + CommandWord(options.command) + "' is not built yet.");
    } catch (const TPath::Exception& e) {
        const TString message = e.CollateMessagesForLog();
        if (message.contains(u"TLockFile", Qt::CaseInsensitive)) {
            Logger::Log(TLog::Warn, TFormat(u"Another instance of QorCrashReporter is still running. This instance will exit. Exception message: %1", message));
            return -2;
        }
        if (message.contains(u"TFilesystem", Qt::CaseInsensitive)) {
            Logger::Log(TLog::Warn, TFormat(u"QorCrashReporter could not find or move file, directory, or link. This instance will exit. Exception message: %1", message));
            return -3;
        }
        Logger::Log(TLog::Warn, TFormat(u"Unexpected TPath error. This instance will exit. Exception message: %1", message));
        return -4;
    } catch (const QorvaneException& e) {
        const TString message = e.CollateMessagesForLog();
        WriteOut(message.toStdString() + "\n");
        if (LogStarted())
            Logger::Log(TLog::Fatal, message, TError::ErrorInfo(QorErrorsError::AutoGenEAE8_0x2EEAB60D()));
        return -1;
    } catch (const std::exception& e) {
        WriteOut(std::string(e.what()) + "\n");
        if (LogStarted())
            Logger::Log(TLog::Fatal, TString::fromUtf8(e.what()), TError::ErrorInfo(QorErrorsError::AutoGen954E_0x2EEAFF05()));
        return -1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    return Run(argc, argv);
}
