/*
 * Wraps the text as a TString and passes it with its severity to LogMessage.
 */
#include "IPC_Log.h"

#include "qorcoreplatform/TLogger.h"

void IPC_Log(TLog::Severity severity, const std::string& text)
{
    LogMessage(severity, TString::fromStdString(text));
}
