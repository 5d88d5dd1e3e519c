/*
 * Routes messages and structured events to the platform logger, or to standard output while that
 * logger is a null logger. The public overloads funnel into LogText and LogFields, which check
 * muting first, then pick the destination, then build the event. Starting a log installs a file
 * channel and adds a console channel; a rotating channel is also remembered here so that RotateLog
 * can reach it. The context, that channel and the interval share one mutex, while muting is a
 * separate atomic flag.
 */
#include "Logger.h"

#include "ImmediateLogFlushChannel.h"
#include "ReadableConsoleChannel.h"
#include "RotateImmediateLogFlushChannel.h"
#include "qorcore/LogImpl.h"
#include "qorcoreplatform/TLogger.h"
#include "qorsys/QorvaneException.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace QorErrorReporting {

namespace {

// Never destroyed: the exit hook and crash simulation tasks may log while the
// process ends.
struct LoggerState {
    // Guards the three fields below. It is not recursive, so code holding it must not call
    // GetContext or log.
    std::mutex mutex;
    TString context;
    // Shared with the platform log. Empty until a log with rotation is started, and emptied again
    // by StopLogging.
    std::shared_ptr<RotateImmediateLogFlushChannel> rotatingChannel;
    std::uint64_t rotateInterval = 0;
};

// The first call creates the state, and the language makes that initialization thread-safe.
LoggerState& State()
{
    static LoggerState* state = new LoggerState;
    return *state;
}

// Atomic, so logging calls can test it without taking the state mutex.
std::atomic<bool> g_muted{false};

bool IsNullLogger(const std::shared_ptr<TLog::Logger>& logger)
{
    return dynamic_cast<const TLog::NullLogger*>(logger.get()) != nullptr;
}

// Hands the event to the platform logger, with the detail value when there is one.
void Hand(TLog::Logger& logger, const std::optional<LogDetail::LogDetailEnums>& detail, TLog::Severity severity,
          const TLog::Event& event)
{
    // Tests whether a detail was given, not its value, so a detail whose numeric value is 0 still
    // goes through LogDetail.
    if (detail)
        logger.LogDetail(*detail, severity, event);
    else
        logger.Log(severity, event);
}

// The context becomes the event name and the text its value. On the console path only the text is
// written, without context, severity or error.
void LogText(const std::optional<LogDetail::LogDetailEnums>& detail, TLog::Severity severity, const TString& text,
             const TError::ErrorInfo* error)
{
    if (g_muted)
        return;
    auto logger = TLog::Logger::Get();
    if (IsNullLogger(logger)) {
        Logger::WriteConsoleLine(stdout, text);
        return;
    }
    // GetContext returns a copy and releases the mutex, so no lock is held while the logger's
    // channels run.
    const TString context = Logger::GetContext();
    if (error)
        Hand(*logger, detail, severity, TLog::Event(context, TLog::Literal(text), *error));
    else
        Hand(*logger, detail, severity, TLog::Event(context, TLog::Literal(text)));
}

// Unlike LogText, this uses the caller's event name and leaves the context out. On the console
// path the name and the readable fields are joined as "name: fields".
void LogFields(const std::optional<LogDetail::LogDetailEnums>& detail, TLog::Severity severity, const TString& eventName, const std::map<TString, TString>& fields,
               const TError::ErrorInfo* error)
{
    if (g_muted)
        return;
    auto logger = TLog::Logger::Get();
    const TLog::Object value(fields);
    if (IsNullLogger(logger)) {
        Logger::WriteConsoleLine(stdout, eventName + u": " + ReadableConsoleChannel::ReadableText(value));
        return;
    }
    if (error)
        Hand(*logger, detail, severity, TLog::Event(eventName, value, *error));
    else
        Hand(*logger, detail, severity, TLog::Event(eventName, value));
}

} // namespace

namespace {

// The order matters: the console channel must be added to the logger that is in place after the
// file channel has been initialized. The accepted severity is set on the log before that.
void StartWith(std::shared_ptr<TLog::FileChannel> channel)
{
    LogImpl& log = LogImpl::Get();
    log.InitializeWithFileLoggingChannel(std::move(channel));
    log.SetMinimalAcceptedSeverity(TLog::Detail);
    TLog::Logger::Get()->AddChannel(std::make_shared<ReadableConsoleChannel>());
}

} // namespace

void Logger::StartLogging(const TPath& logFile, std::uint64_t rotateIntervalSeconds)
{
    if (rotateIntervalSeconds != 0) {
        // Built before the state is touched, so an exception from the constructor leaves the state
        // as it was.
        auto channel = std::make_shared<RotateImmediateLogFlushChannel>(logFile, rotateIntervalSeconds);
        {
            // This block ends the lock before StartWith runs. The state takes a copy of the
            // pointer, as the local one is moved into StartWith afterwards.
            LoggerState& state = State();
            std::lock_guard lock(state.mutex);
            state.rotateInterval = rotateIntervalSeconds;
            state.rotatingChannel = channel;
        }
        StartWith(std::move(channel));
    } else {
        StartWith(std::make_shared<ImmediateLogFlushChannel>(logFile));
    }
}

void Logger::StartLoggingAppending(const TPath& logFile)
{
    StartWith(ImmediateLogFlushChannel::Appending(logFile));
}

void Logger::StopLogging()
{
    // Closed before the lock is taken, so the mutex is not held during the closing work. Dropping
    // the channel afterwards makes a later unmuted RotateLog throw.
    LogImpl::Get().Close();
    LoggerState& state = State();
    std::lock_guard lock(state.mutex);
    state.rotatingChannel.reset();
}

void Logger::MuteLogging(bool muted)
{
    g_muted = muted;
}

void Logger::SetContext(const TString& context)
{
    LoggerState& state = State();
    std::lock_guard lock(state.mutex);
    state.context = context;
}

TString Logger::GetContext()
{
    LoggerState& state = State();
    std::lock_guard lock(state.mutex);
    return state.context;
}

void Logger::Log(TLog::Severity severity, const TString& text)
{
    LogText(std::nullopt, severity, text, nullptr);
}

void Logger::Log(TLog::Severity severity, const TString& text, TError::ErrorInfo&& error)
{
    // A named rvalue reference can have its address taken; the pointer is used only during this
    // call.
    LogText(std::nullopt, severity, text, &error);
}

void Logger::LogEvent(TLog::Severity severity, const TString& eventName, const std::map<TString, TString>& fields)
{
    LogFields(std::nullopt, severity, eventName, fields, nullptr);
}

void Logger::LogEvent(TLog::Severity severity, const TString& eventName, const std::map<TString, TString>& fields,
                      TError::ErrorInfo&& error)
{
    LogFields(std::nullopt, severity, eventName, fields, &error);
}

void Logger::Log(LogDetail::LogDetailEnums detail, TLog::Severity severity, const TString& text)
{
    LogText(detail, severity, text, nullptr);
}

void Logger::Log(LogDetail::LogDetailEnums detail, TLog::Severity severity, const TString& text,
                 TError::ErrorInfo&& error)
{
    LogText(detail, severity, text, &error);
}

void Logger::LogEvent(LogDetail::LogDetailEnums detail, TLog::Severity severity, const TString& eventName,
                      const std::map<TString, TString>& fields)
{
    LogFields(detail, severity, eventName, fields, nullptr);
}

void Logger::LogEvent(LogDetail::LogDetailEnums detail, TLog::Severity severity, const TString& eventName,
                      const std::map<TString, TString>& fields, TError::ErrorInfo&& error)
{
    LogFields(detail, severity, eventName, fields, &error);
}

TPath Logger::GetPath()
{
    return LogImpl::Get().GetPath();
}

void Logger::Flush()
{
    // When muted, this returns at once and skips the wait as well.
    if (g_muted)
        return;
    TLog::Logger::Get()->Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::uint64_t Logger::GetRotateInterval()
{
    LoggerState& state = State();
    std::lock_guard lock(state.mutex);
    return state.rotateInterval;
}

void Logger::RotateLog()
{
    // Muting is tested before the channel, so a muted call without a rotating channel returns
    // quietly instead of throwing.
    if (g_muted)
        return;
    // This copy keeps the channel alive if StopLogging drops the stored one meanwhile, and lets
    // the rotation run outside the lock.
    std::shared_ptr<RotateImmediateLogFlushChannel> channel;
    {
        LoggerState& state = State();
        std::lock_guard lock(state.mutex);
        channel = state.rotatingChannel;
    }
    if (!channel)
        throw QorvaneException(u"Cannot rotate log, because a rotating log channel was not initialized.");
    channel->RotateLog();
}

void Logger::WriteConsoleLine(std::FILE* stream, const TString& text, int lineEnds)
{
    // Text and line ends are gathered into one buffer and written with a single call. With
    // lineEnds 2, "done" becomes six bytes; zero or a negative count adds no line feed.
    std::string line = text.Shown(true).toStdString();
    line.append(std::size_t(std::max(lineEnds, 0)), '\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

} // namespace QorErrorReporting
