#include "IPC_Log.h"

#include <cstdio>

void IPC_Log(IPC_LogSeverity severity, const std::string& text)
{
    const char* word = severity == IPC_LogSeverity::Error  ? "ERROR"
                       : severity == IPC_LogSeverity::Warn ? "WARN"
                                                           : "INFO";
    std::fprintf(stderr, "[ipc] %s: %s\n", word, text.c_str());
}
