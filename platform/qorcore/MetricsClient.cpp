/*
 * Reports the life of the metrics client, the time a monitor exists and facts about the machine to
 * MetricsManager, with start and end marks for client and monitor in StartupTrace. A client
 * collects its arguments first, since Open records their number; Close, called directly or by the
 * destructor, ends what Open began.
 */
#include "qorcore/MetricsClient.h"

#include "meterkit/MetricsManager.h"
#include "qorcore/QorvaneAppOptions.h"
#include "qorsys/StartupTrace.h"

#include <unistd.h>

#include <thread>

namespace Metrics {

MetricsClient::MetricsClient() = default;

MetricsClient::~MetricsClient()
{
    Close();
}

void MetricsClient::ProcessArgument(const std::string& argument)
{
    m_arguments.push_back(argument);
}

void MetricsClient::Open(void (*callback)(int))
{
    m_open = true;
    StartupTrace::Record("+ MetricsClient " + std::to_string(m_arguments.size()) + " arguments");
    MetricsManager::GetInstance().Report("client.open", 1);
    if (callback)
        callback(0);
}

void MetricsClient::Close()
{
    // Lets the destructor run after an explicit Close, or without any Open, and report nothing
    // more.
    if (!m_open)
        return;
    m_open = false;
    MetricsManager::GetInstance().Report("client.close", 1);
    StartupTrace::Record("- MetricsClient");
}

} // namespace Metrics

MetricsController& MetricsController::GetInstance()
{
    // Never deleted, so it stays usable while the process exits.
    static MetricsController* controller = new MetricsController;
    return *controller;
}

bool MetricsController::ConfigureMetricsEnabled()
{
    return qorvane::appoptions::MetricsEnabled();
}

void MetricsController::Cancel()
{
    m_cancelled = true;
}

std::unique_ptr<ScopedMetricsMonitor> ScopedMetricsMonitor::GetScopedMetricsMonitor()
{
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<ScopedMetricsMonitor>(new ScopedMetricsMonitor);
}

ScopedMetricsMonitor::ScopedMetricsMonitor() : m_start(std::chrono::steady_clock::now())
{
    StartupTrace::Record("+ ScopedMetricsMonitor");
}

ScopedMetricsMonitor::~ScopedMetricsMonitor()
{
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - m_start;
    Metrics::MetricsManager::GetInstance().Report("process.monitored_seconds", seconds.count());
    StartupTrace::Record("- ScopedMetricsMonitor");
}

void MetricsUtilsEx::EmitEnvironmentMetrics()
{
    auto& manager = Metrics::MetricsManager::GetInstance();
    manager.Report("environment.hardware_threads", double(std::thread::hardware_concurrency()));
    // sysconf gives -1 when it cannot tell, and the figure is then left out. Multiplying as
    // doubles avoids integer overflow: 4194304 pages of 4096 bytes give 16384 MB.
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        manager.Report("environment.memory_mb", double(pages) * double(pageSize) / (1024.0 * 1024.0));
}
