#pragma once
// The process's metrics client and the pieces around it: the controller that says
// whether metrics are collected, the monitor that measures a scope of the process,
// and the environment metrics. All of them send through the metrics manager.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Metrics {

class MetricsClient {
public:
    MetricsClient();
    ~MetricsClient();
    MetricsClient(const MetricsClient&) = delete;
    MetricsClient& operator=(const MetricsClient&) = delete;

    // Takes one program argument, in order, before Open.
    void ProcessArgument(const std::string& argument);
    const std::vector<std::string>& GetArguments() const { return m_arguments; }
    // Opens the client and reports its state to `callback` (0: open).
    void Open(void (*callback)(int));
    bool IsOpen() const { return m_open; }
    void Close();

private:
    std::vector<std::string> m_arguments;
    bool m_open = false;
};

} // namespace Metrics

class MetricsController {
public:
    static MetricsController& GetInstance();
    // Whether this process collects metrics (option "MetricsEnabled", true by default).
    static bool ConfigureMetricsEnabled();
    // Stops the controller's pending work; later measurements still go to the manager.
    void Cancel();
    bool IsCancelled() const { return m_cancelled; }

private:
    bool m_cancelled = false;
};

// Measures how long the process runs from its creation to its destruction.
class ScopedMetricsMonitor {
public:
    static std::unique_ptr<ScopedMetricsMonitor> GetScopedMetricsMonitor();
    ~ScopedMetricsMonitor();

private:
    ScopedMetricsMonitor();
    std::chrono::steady_clock::time_point m_start;
};

class MetricsUtilsEx {
public:
    // Reports the machine's facts: hardware threads and memory.
    static void EmitEnvironmentMetrics();
};
