#pragma once

#include "qorcoreplatform/TLog.h"

#include <string>

// Every log line of the socket library goes through here, to the platform's logging facility.
void IPC_Log(TLog::Severity severity, const std::string& text);
