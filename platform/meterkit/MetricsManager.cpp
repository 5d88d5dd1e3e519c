/*
 * Queues named values from calling threads and lets one background thread take them off in order,
 * report each to the hooks and count it. Enable starts that thread, Report wakes it, and
 * ShutdownAndFlush ends it once the queue is empty. One mutex guards the queue, flags, counters,
 * hooks and thread handle. Hooks are copied under it and called after it is released, so a hook
 * can call Report without a deadlock.
 */
#include "meterkit/MetricsManager.h"

#include "qorsys/StartupTrace.h"

namespace Metrics {

namespace {
// Set only on the manager's thread: whether it runs there, and its terminate handler.
thread_local bool t_managerThread = false;
thread_local std::terminate_handler t_terminateHandler = nullptr;
} // namespace

MetricsManager& MetricsManager::GetInstance()
{
    // Never destroyed: a thread that is still running at exit may call into it.
    static MetricsManager* manager = new MetricsManager;
    return *manager;
}

void MetricsManager::SetThreadInitFunction(ThreadInitFunction fn)
{
    std::lock_guard lock(m_mutex);
    m_threadInit = std::move(fn);
}

void MetricsManager::SetLoggingFunction(LoggingFunction fn)
{
    std::lock_guard lock(m_mutex);
    m_logging = std::move(fn);
}

void MetricsManager::SetLogCallStackFunction(LogCallStackFunction fn)
{
    std::lock_guard lock(m_mutex);
    m_callStack = std::move(fn);
}

void MetricsManager::SetThreadTerminateHandler(std::terminate_handler handler)
{
    if (t_managerThread)
        t_terminateHandler = handler;
}

void MetricsManager::SetTLSDiagnosticType(int type)
{
    std::lock_guard lock(m_mutex);
    m_diagnosticType = type;
}

int MetricsManager::GetTLSDiagnosticType() const
{
    std::lock_guard lock(m_mutex);
    return m_diagnosticType;
}

void MetricsManager::Enable()
{
    MetricsManager& m = GetInstance();
    std::lock_guard lock(m.m_mutex);
    m.m_enabled = true;
    m.StartThreadLocked();
}

// The thread keeps running and still handles what is already queued; only new reports are refused.
void MetricsManager::Disable()
{
    MetricsManager& m = GetInstance();
    std::lock_guard lock(m.m_mutex);
    m.m_enabled = false;
}

bool MetricsManager::IsEnabled()
{
    MetricsManager& m = GetInstance();
    std::lock_guard lock(m.m_mutex);
    return m.m_enabled;
}

// The caller must hold m_mutex. A joinable handle means the thread was already started, so
// enabling twice does not start a second one.
void MetricsManager::StartThreadLocked()
{
    if (m_thread.joinable())
        return;
    // Still true after an earlier ShutdownAndFlush; left so, the new thread would end at its first
    // empty queue.
    m_stopping = false;
    m_sentSinceStart = 0;
    m_thread = std::thread(&MetricsManager::Run, this);
    StartupTrace::Record("+ MetricsManager");
}

void MetricsManager::Report(const std::string& name, double value)
{
    {
        std::lock_guard lock(m_mutex);
        // ShutdownAndFlush leaves m_enabled true but takes the handle away, so the second test
        // drops values that no thread would pick up.
        if (!m_enabled || !m_thread.joinable())
            return;
        m_queue.push_back({name, value});
    }
    m_wake.notify_one();
}

std::uint64_t MetricsManager::SentCount() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

void MetricsManager::Log(LogSeverity severity, const std::u16string& message, const std::u16string& detail)
{
    LoggingFunction fn;
    {
        std::lock_guard lock(m_mutex);
        fn = m_logging;
    }
    if (fn)
        fn(severity, message, TStringCore(detail));
}

void MetricsManager::Run()
{
    t_managerThread = true;
    try {
        RunLoop();
    } catch (...) {
        // Inside the handler, so that it can still look at the exception.
        if (t_terminateHandler)
            t_terminateHandler();
        std::terminate();
    }
}

void MetricsManager::RunLoop()
{
    ThreadInitFunction init;
    {
        std::lock_guard lock(m_mutex);
        // Read once per thread start: a hook set later takes effect only after a shutdown and a
        // new Enable.
        init = m_threadInit;
    }
    if (init)
        init();
    for (;;) {
        Measurement item;
        int diagnostics;
        LogCallStackFunction callStack;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            // The wait ends with an empty queue only when stopping, so a stop request with three
            // items queued still handles all three before the loop ends.
            if (m_queue.empty())
                break;
            item = std::move(m_queue.front());
            m_queue.pop_front();
            diagnostics = m_diagnosticType;
            callStack = m_callStack;
        }
        const std::u16string name = TString::fromStdString(item.name).toStdU16String();
        if (item.name.empty()) {
            Log(Error, u"Metric without a name dropped", name);
            continue;
        }
        const std::u16string detail = name + u"=" + TString::number(item.value).toStdU16String();
        if (diagnostics == 1)
            Log(Warning, u"Metric sent", detail);
        else if (diagnostics == 2)
            Log(Debug, u"Metric sent", detail);
        else if (diagnostics == 3 && callStack)
            callStack("Metric sent: " + item.name);
        std::lock_guard lock(m_mutex);
        // Nameless items never get here. m_sent runs on across restarts while m_sentSinceStart
        // begins again at 0: after 3 items, a restart and 2 more, SentCount gives 5 and the flush
        // message says 2.
        ++m_sent;
        ++m_sentSinceStart;
    }
    std::uint64_t sent;
    {
        std::lock_guard lock(m_mutex);
        sent = m_sentSinceStart;
    }
    Log(Info, u"MetricsManager flushed", TString::number(static_cast<unsigned long long>(sent)).toStdU16String());
}

void MetricsManager::ShutdownAndFlush()
{
    MetricsManager& m = GetInstance();
    std::thread thread;
    {
        std::lock_guard lock(m.m_mutex);
        if (!m.m_thread.joinable())
            return;
        m.m_stopping = true;
        // Taking the handle under the lock lets only one caller join. The join itself must come
        // after the lock is released, because the thread needs the mutex to drain the queue.
        thread = std::move(m.m_thread);
    }
    m.m_wake.notify_all();
    thread.join(); // the thread drains the queue before it ends
    StartupTrace::Record("- MetricsManager");
}

} // namespace Metrics
