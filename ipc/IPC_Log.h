#pragma once

#include <string>

// Severities as the platform's log numbers them.
enum class IPC_LogSeverity
{
    Info = 2,
    Warn = 3,
    Error = 4,
};

// Every log line of the socket library goes through here.
void IPC_Log(IPC_LogSeverity severity, const std::string& text);
