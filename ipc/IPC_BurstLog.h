#pragma once

#include "qorcoreplatform/TLog.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// One line for the log, handed back to be logged once the caller holds no lock.
struct IPC_LogLine
{
    TLog::Severity severity;
    std::string text;
};

// Reports a run of like failures without a line per failure, so that a peer that can cause them at will
// cannot fill the log: the first failure of a run as it happens, then at most one count per interval while
// the run goes on, and, when the run ends, a closing count. A run ends at the next success; but failures that
// a peer causes among the successes of others (those without a recovered text) end their run only at a success
// an interval after the last of them, so that a peer cannot start a run, and its line, after every success.
// Not thread-safe: its owner guards it.
class IPC_BurstLog
{
public:
    // repeated: the text of a count while the run goes on, e.g. "accept still failing"; recovered: the text
    // that closes a run when the operation works again, or empty for a closing count only when failures went
    // unreported.
    IPC_BurstLog(std::string repeated, std::string recovered,
                 std::chrono::steady_clock::duration interval = std::chrono::seconds(10));

    // One more failure; text is what the first failure of a run reports. Returns the line to log, if any.
    std::optional<IPC_LogLine> Failure(const std::string& text);
    // The operation worked: ends the run, if one was going on, and returns its closing line, if any.
    std::optional<IPC_LogLine> Success();

private:
    // The line counting the failures not yet reported, which are then reported.
    IPC_LogLine Count(std::chrono::steady_clock::time_point now);
    // Count, when one is due at now.
    std::optional<IPC_LogLine> CountIfDue(std::chrono::steady_clock::time_point now);

    std::string m_repeated;
    std::string m_recovered;
    std::chrono::steady_clock::duration m_interval;
    bool m_inRun = false;
    uint64_t m_failures = 0;   // in the whole run
    uint64_t m_unreported = 0; // since the last line
    std::chrono::steady_clock::time_point m_lastReport;
    std::chrono::steady_clock::time_point m_lastFailure;
};
