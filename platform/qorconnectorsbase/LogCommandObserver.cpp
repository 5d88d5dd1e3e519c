/*
 * Formats a command into one log line; the single observer is created on first use and stays
 * usable during static destruction.
 */
#include "qorconnectorsbase/LogCommandObserver.h"

#include "qorcoreplatform/TLogger.h"
#include "qorsys/TFormat.h"

LogCommandObserver* LogCommandObserver::Singleton()
{
    static LogCommandObserver* observer = new LogCommandObserver;
    return observer;
}

void LogCommandObserver::OnCommand(const TString& command)
{
    LogMessage(TLog::Detail, TFormat(u"Command: %1", command));
}
