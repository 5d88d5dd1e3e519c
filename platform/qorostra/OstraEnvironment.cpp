/*
 * Tracks in two atomic flags which of the engine's environments were set up, and writes setup,
 * stop and registrar lifetime to the startup trace.
 */
#include "qorostra/OstraEnvironment.h"

#include "qorsys/StartupTrace.h"

#include <atomic>

namespace {
std::atomic<bool> g_setUp{false};
std::atomic<bool> g_apiUp{false};
} // namespace

void SetupOstraEnvironment(const TString& engineDir, const TString& workDir)
{
    g_setUp = true;
    StartupTrace::Record("+ OstraEnvironment '" + engineDir.toStdString() + "' '" + workDir.toStdString() + "'");
}

void SetupOstraAPIEnvironment()
{
    // The exchange returns the earlier value, so repeated or concurrent calls record a single line
    // until the environment is stopped.
    if (!g_apiUp.exchange(true))
        StartupTrace::Record("+ OstraAPIEnvironment");
}

void StopOstraAPIEnvironment()
{
    if (g_apiUp.exchange(false))
        StartupTrace::Record("- OstraAPIEnvironment");
}

bool OstraEnvironment::IsSetUp()
{
    return g_setUp;
}

bool OstraEnvironment::IsAPIEnvironmentUp()
{
    return g_apiUp;
}

QorOstraRegistrar::QorOstraRegistrar(bool registerNow) : m_registered(registerNow)
{
    if (m_registered)
        StartupTrace::Record("+ QorOstraRegistrar");
}

QorOstraRegistrar::~QorOstraRegistrar()
{
    // Matches the constructor, so a registrar that only prepares leaves neither line.
    if (m_registered)
        StartupTrace::Record("- QorOstraRegistrar");
}
