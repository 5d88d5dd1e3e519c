/*
 * Keeps one process-wide started flag and sending mode under a single mutex, and records a startup
 * trace line only when a call really changes the state.
 */
#include "qorcore/TelemetryHelper.h"

#include "qorsys/StartupTrace.h"

TelemetryHelper& TelemetryHelper::GetInstance()
{
    // Never deleted, so the helper stays usable by code that runs during static destruction.
    static TelemetryHelper* helper = new TelemetryHelper;
    return *helper;
}

void TelemetryHelper::Start(bool sendImmediately)
{
    std::lock_guard lock(m_mutex);
    if (m_started)
        return;
    m_started = true;
    m_sendImmediately = sendImmediately;
    StartupTrace::Record("+ TelemetryHelper");
}

void TelemetryHelper::Shutdown()
{
    std::lock_guard lock(m_mutex);
    if (!m_started)
        return;
    m_started = false;
    StartupTrace::Record("- TelemetryHelper");
}

bool TelemetryHelper::IsStarted() const
{
    std::lock_guard lock(m_mutex);
    return m_started;
}

bool TelemetryHelper::SendsImmediately() const
{
    std::lock_guard lock(m_mutex);
    return m_sendImmediately;
}
