#pragma once
// The metrics library's manager: it collects measurements and sends them from a
// thread of its own while enabled. The host program connects it to its logging and
// terminate handling through three hooks, which the manager calls on its thread:
// the thread-init hook when the thread starts, the logging hook for the library's
// own messages, and the call-stack hook for diagnostics that want a stack.
//
// An exception that escapes the manager's thread ends the process through that
// thread's own terminate handler (SetThreadTerminateHandler, usually called by the
// thread-init hook), so a host gives the manager's thread a handler of its own without
// replacing the process's std::terminate handler, which every other thread keeps.

#include "qorsys/TString.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Metrics {

class MetricsManager {
public:
    // The severity of a library message, as a character code.
    enum LogSeverity : unsigned char { Debug = 'd', Error = 'e', Info = 'i', Trace = 't', Warning = 'w' };

    using ThreadInitFunction = std::function<void()>;
    // (severity, message, detail)
    using LoggingFunction = std::function<void(LogSeverity, const std::u16string&, const TStringCore&)>;
    using LogCallStackFunction = std::function<void(const std::string&)>;

    static MetricsManager& GetInstance();

    void SetThreadInitFunction(ThreadInitFunction fn);
    void SetLoggingFunction(LoggingFunction fn);
    void SetLogCallStackFunction(LogCallStackFunction fn);
    // Sets the terminate handler of the calling thread, when that is the manager's
    // thread; elsewhere it does nothing. Null: the process's std::terminate handler.
    static void SetThreadTerminateHandler(std::terminate_handler handler);

    // Thread-local diagnostics of each measurement: 0 none, 1 a warning message,
    // 2 a debug message, 3 a call stack.
    void SetTLSDiagnosticType(int type);
    int GetTLSDiagnosticType() const;

    // While disabled, measurements are dropped. Enabling starts the manager's thread.
    static void Enable();
    static void Disable();
    static bool IsEnabled();

    // Queues one measurement. One without a name is reported to the logging hook as
    // an error and dropped.
    void Report(const std::string& name, double value);
    // How many measurements were sent since the process started.
    std::uint64_t SentCount() const;

    // Sends everything queued, tells the logging hook how much it sent, and stops the
    // thread. The manager may be enabled again afterwards.
    static void ShutdownAndFlush();

private:
    struct Measurement {
        std::string name;
        double value;
    };

    MetricsManager() = default;
    void StartThreadLocked();
    // The thread's entry: runs the thread-init hook and the loop, and ends the process
    // through the thread's terminate handler when an exception escapes either.
    void Run();
    void RunLoop();
    void Log(LogSeverity severity, const std::u16string& message, const std::u16string& detail);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    ThreadInitFunction m_threadInit;
    LoggingFunction m_logging;
    LogCallStackFunction m_callStack;
    int m_diagnosticType = 0;
    bool m_enabled = false;
    bool m_stopping = false;
    std::deque<Measurement> m_queue;
    std::uint64_t m_sent = 0;
    std::uint64_t m_sentSinceStart = 0;
    std::thread m_thread;
};

} // namespace Metrics
