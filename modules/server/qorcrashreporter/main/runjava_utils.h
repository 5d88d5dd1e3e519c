#pragma once
// Support for the in-process JVM loader: a small logger to standard error, UTF-8 and
// wide text, a key/value text reader, environment variables, shared libraries, the
// program's own path and the Java runtime installed beside it. Texts are UTF-8 byte
// strings; failures are std::runtime_error with plain English texts.

#include "tinypath.h"

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace RunJavaUtils {

// The words are what a log line's header prints; any other value prints "INFO".
enum LogLevel : int {
    TRACE = 0,
    DEBUG = 1,
    INFO = 2,
    WARN = 3,
    ERROR = 4,
};

// Writes "[<pid>] [<LEVEL>] <local time with ms and zone> : <message>" lines to
// std::clog, flushed after each line. Never throws. Lines from concurrent threads may
// interleave.
class Logger {
public:
    explicit Logger(bool enabled) : Logger(enabled, INFO) {}
    Logger(bool enabled, LogLevel minimumLevel) : m_enabled(enabled), m_minimumLevel(minimumLevel) {}

    void setLogLevel(LogLevel level) { m_minimumLevel = level; }
    // Writes one line when enabled and `level` is at least the minimum level.
    void log(const std::string& message, LogLevel level);
    void logHeader(LogLevel level);

private:
    bool m_enabled;
    LogLevel m_minimumLevel;
};

// Ill-formed input throws std::range_error.
extern const TinyPath::WideConverter s_utf16;
std::string ToUtf8(const std::wstring& text);
std::wstring ToUtf16(const std::string& text);

// Reads "key<delimiter>value" lines into a map (keys and values trimmed). A line that
// starts with a space continues the previous key's value: the rest of the line is
// appended as it stands. Empty lines are skipped; a line without the delimiter is
// ignored and ends any continuation.
std::map<std::string, std::string> ReadMap(std::istream* input, const std::string& delimiter);

int GetPid();
// Empty when the variable is unset; an empty name throws.
std::string GetEnvVar(const std::string& name);
void SetEnvVar(const std::string& name, const std::string& value);
// Puts `paths` in front of PATH.
void PrependEnvPaths(const std::vector<TinyPath::path>& paths);

// Opens the library with immediate binding and global symbols; it is never closed.
void* LoadDynamicLibrary(const TinyPath::path& path);
// Null when the library has no such symbol.
void* LoadSymbol(void* handle, const char* name);

// The running program's file, from /proc/self/exe.
TinyPath::path GetRealPath();
// `argv0` when it names an existing file, else GetRealPath(); must be absolute.
TinyPath::path GetCurrentProcessPath(const char* argv0);
// The program's file name from its first "." on ("prog.2024.1" gives ".2024.1");
// a name without a dot throws std::out_of_range.
std::string GetVersion(const TinyPath::path& path);
// <dir>/repository/jre when it exists, else <dir>/repository<version>/jre, where
// <dir> is the program's folder and <version> GetVersion of the program.
TinyPath::path GetInstallJvmPath(const TinyPath::path& path);
// Empty paths dropped, absolute ones kept, relative ones joined to `base` and resolved.
std::vector<TinyPath::path> MakePathsCanonicalAndAbsolute(const std::vector<TinyPath::path>& paths,
                                                         const TinyPath::path& base);

} // namespace RunJavaUtils
