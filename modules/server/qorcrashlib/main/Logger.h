#pragma once
// The crash reporter's logging facade over the platform's logging facility. Before
// StartLogging (and after StopLogging) messages go to standard output as plain lines.
// On the console a message keeps its own line feeds and no other control character (see
// WriteConsoleLine); the values inside a message were shown escaped when they were put into it
// (TFormat), so that a name cannot start a line of its own.
// Plain texts are logged under the current context (the activity: "crash-reporting",
// "crashes-upload", ...); structured events under their own names.

#include "qorcoreplatform/TLog.h"
#include "qorcoreplatform/TLogger.h"
#include "qorcoreplatform/TPath.h"
#include "qorsys/QorvaneError.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <cstdio>
#include <map>

namespace QorErrorReporting {

class Logger {
public:
    Logger() = delete;

    // Starts the log file at `logFile`: rotated every `rotateIntervalSeconds` (and on
    // RotateLog) when that is not 0, else one file truncated when opened. Detail and
    // above reach the file; the upload activities also reach the console. Every event
    // is handed to the system before the call that logged it returns. Open failures throw.
    static void StartLogging(const TPath& logFile, std::uint64_t rotateIntervalSeconds);
    // Starts the log file at `logFile` as StartLogging does without rotation, but keeps
    // what the file holds and never truncates it: for a run that found another instance
    // at work, whose log this is.
    static void StartLoggingAppending(const TPath& logFile);
    // Ends the log file; later messages go to standard output.
    static void StopLogging();
    static void MuteLogging(bool muted);
    static void SetContext(const TString& context);
    static TString GetContext();

    static void Log(TLog::Severity severity, const TString& text);
    static void Log(TLog::Severity severity, const TString& text, TError::ErrorInfo&& error);
    // One event named `eventName` whose value is an object of the fields.
    static void LogEvent(TLog::Severity severity, const TString& eventName, const std::map<TString, TString>& fields);
    static void LogEvent(TLog::Severity severity, const TString& eventName, const std::map<TString, TString>& fields,
                         TError::ErrorInfo&& error);
    // The same four, handing `detail` to the platform logger along with the severity.
    static void Log(LogDetail::LogDetailEnums detail, TLog::Severity severity, const TString& text);
    static void Log(LogDetail::LogDetailEnums detail, TLog::Severity severity, const TString& text,
                    TError::ErrorInfo&& error);
    static void LogEvent(LogDetail::LogDetailEnums detail, TLog::Severity severity, const TString& eventName,
                         const std::map<TString, TString>& fields);
    static void LogEvent(LogDetail::LogDetailEnums detail, TLog::Severity severity, const TString& eventName,
                         const std::map<TString, TString>& fields, TError::ErrorInfo&& error);

    // The current log file; empty before StartLogging.
    static TPath GetPath();
    // Flushes the log and waits 50 ms, so the file is complete before the process ends.
    static void Flush();
    static std::uint64_t GetRotateInterval();
    // Starts a new log file now; throws QorvaneException when no rotation interval was given.
    static void RotateLog();

    // Writes the message `text` to `stream` (standard output or error) with its control
    // characters but its line feeds escaped (TString::Shown), followed by `lineEnds` line
    // feeds, and flushes. Every line of the crash reporter's console goes through here.
    static void WriteConsoleLine(std::FILE* stream, const TString& text, int lineEnds = 1);
};

} // namespace QorErrorReporting
