/*
 * Thins out log lines for failures that repeat. The first failure of a run is returned in full,
 * later ones are counted and summed up at most once per interval, and Success may end the run.
 * Nothing here locks, so callers must serialize their calls.
 */
#include "IPC_BurstLog.h"

#include <utility>

IPC_BurstLog::IPC_BurstLog(std::string repeated, std::string recovered, std::chrono::steady_clock::duration interval)
    : m_repeated(std::move(repeated)), m_recovered(std::move(recovered)), m_interval(interval)
{
}

std::optional<IPC_LogLine> IPC_BurstLog::Failure(const std::string& text)
{
    const auto now = std::chrono::steady_clock::now();
    ++m_failures;
    m_lastFailure = now;
    if (!m_inRun)
    {
        m_inRun = true;
        m_lastReport = now;
        return IPC_LogLine{TLog::Warn, text};
    }
    ++m_unreported;
    return CountIfDue(now);
}

IPC_LogLine IPC_BurstLog::Count(std::chrono::steady_clock::time_point now)
{
    IPC_LogLine line{TLog::Warn, m_repeated + " (" + std::to_string(m_unreported) + " more since the last report)"};
    m_unreported = 0;
    m_lastReport = now;
    return line;
}

std::optional<IPC_LogLine> IPC_BurstLog::CountIfDue(std::chrono::steady_clock::time_point now)
{
    // With an interval of 10 s and failures at 0, 3 and 11 s, the second returns nothing and the
    // third reports 2 more.
    if (m_unreported == 0 || now - m_lastReport < m_interval)
        return std::nullopt;
    return Count(now);
}

std::optional<IPC_LogLine> IPC_BurstLog::Success()
{
    if (!m_inRun)
        return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    // Without a recovery text, a run ends only at a success at least one interval after the last
    // failure.
    if (m_recovered.empty() && now - m_lastFailure < m_interval)
        return CountIfDue(now); // failures among successes: the run goes on
    std::optional<IPC_LogLine> line;
    if (!m_recovered.empty())
        line = IPC_LogLine{TLog::Info, m_recovered + " after " + std::to_string(m_failures) + " failure(s)"};
    else if (m_unreported > 0)
        line = Count(now);
    m_inRun = false;
    m_failures = 0;
    m_unreported = 0;
    return line;
}
