/*
 * Prepares a process to host a Java runtime: it works out where the program itself lives, derives
 * the runtime's folder from that, extends PATH and opens shared libraries. A path from
 * GetCurrentProcessPath has the form GetInstallJvmPath starts from, and a handle from
 * LoadDynamicLibrary is what LoadSymbol searches. Path work is left to TinyPath, whose exceptions
 * pass through unchanged. The functions keep no state of their own, but environment changes and
 * globally opened libraries affect the whole process.
 */
#include "runjava_utils.h"

#include <dlfcn.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace RunJavaUtils {

const TinyPath::WideConverter s_utf16;

namespace {

const char* LevelWord(LogLevel level)
{
    switch (level) {
    case TRACE: return "TRACE";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARN: return "WARN";
    case ERROR: return "ERROR";
    }
    return "INFO";
}

std::string Trim(const std::string& text)
{
    static const char* const kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string::npos)
        return {};
    // A non-space character is known to exist here, so the second search cannot fail. For " ab "
    // first is 1 and the last hit is 2, which gives length 2.
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void RequireName(const std::string& name)
{
    if (name.empty())
        throw std::runtime_error("Environment variable name cannot be empty.");
}

} // namespace

void Logger::log(const std::string& message, LogLevel level)
{
    if (!m_enabled || m_minimumLevel > level)
        return;
    logHeader(level);
    std::clog << message << '\n';
    std::clog.flush();
}

void Logger::logHeader(LogLevel level)
{
    timeval now {};
    ::gettimeofday(&now, nullptr);
    tm local {};
    ::localtime_r(&now.tv_sec, &local);
    char pattern[80] = {};
    // The text is formatted twice: strftime turns the doubled percent into a single one, leaving
    // %03d for snprintf to fill with the milliseconds. 45678 microseconds become 45 and print as
    // 045. Any further percent sign meant for the output would have to survive both passes.
    std::strftime(pattern, sizeof pattern, "%Y-%m-%d %H:%M:%S.%%03d %z", &local);
    char stamp[96] = {};
    std::snprintf(stamp, sizeof stamp, pattern, int(now.tv_usec / 1000));
    std::clog << "[" << GetPid() << "] [" << LevelWord(level) << "] " << stamp << " : ";
}

std::string ToUtf8(const std::wstring& text)
{
    return s_utf16.to_bytes(text);
}

std::wstring ToUtf16(const std::string& text)
{
    return s_utf16.from_bytes(text);
}

std::map<std::string, std::string> ReadMap(std::istream* input, const std::string& delimiter)
{
    if (!input)
        throw std::runtime_error("INTERNAL_ERROR: inputStream is null.");
    if (delimiter.empty())
        throw std::runtime_error("delimiter cannot be empty.");
    std::map<std::string, std::string> values;
    std::string lastKey;
    for (std::string line; std::getline(*input, line);) {
        if (line.empty())
            continue;
        // This test comes before the delimiter search, so a continuation may contain the delimiter
        // and still be value text. Only one leading space is removed: "k=a" followed by "  b"
        // gives "a b".
        if (line[0] == ' ' && !lastKey.empty()) {
            values[lastKey] += line.substr(1);
            continue;
        }
        const auto at = line.find(delimiter);
        if (at == std::string::npos) {
            lastKey.clear();
            continue;
        }
        lastKey = Trim(line.substr(0, at));
        // The split is at the first delimiter, so with "=" the line "a=b=c" gives key "a" and
        // value "b=c". A repeated key replaces the earlier value.
        values[lastKey] = Trim(line.substr(at + delimiter.size()));
    }
    return values;
}

int GetPid()
{
    return int(::getpid());
}

std::string GetEnvVar(const std::string& name)
{
    RequireName(name);
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

void SetEnvVar(const std::string& name, const std::string& value)
{
    RequireName(name);
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
        throw std::runtime_error("Failed to set environment variable '" + name + "'.");
}

void PrependEnvPaths(const std::vector<TinyPath::path>& paths)
{
    if (paths.empty())
        return;
    std::string value = TinyPath::joinPathList(paths);
    const std::string old = GetEnvVar("PATH");
    // The separator is added only before a non-empty old value, because an empty entry in PATH
    // stands for the current directory.
    if (!old.empty())
        value += TinyPath::getListSeparator() + old;
    SetEnvVar("PATH", value);
}

void* LoadDynamicLibrary(const TinyPath::path& path)
{
    if (path.is_empty())
        throw std::runtime_error("Shared library path cannot be empty.");
    // Immediate binding reports unresolved functions here instead of at their first call, and
    // global symbols can satisfy libraries opened later.
    void* handle = ::dlopen(path.string().c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        // Read once and kept, because dlerror clears the message when it returns it.
        const char* error = ::dlerror();
        throw std::runtime_error("Failed to load library '" + path.string() + "'.  " + (error ? error : ""));
    }
    return handle;
}

void* LoadSymbol(void* handle, const char* name)
{
    return ::dlsym(handle, name);
}

TinyPath::path GetRealPath()
{
    char buffer[1025];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // A target that fills the buffer may have been cut short; a cut path is never returned.
    const int error = length < 0 ? errno : length >= ssize_t(sizeof buffer) ? ENAMETOOLONG : 0;
    if (error)
        throw std::runtime_error("Failed to readlink for /proc/self/exe. Errno = " + std::to_string(error));
    // readlink writes no terminating zero, so the length has to bound the string.
    return TinyPath::path(std::string(buffer, std::size_t(length)));
}

TinyPath::path GetCurrentProcessPath(const char* argv0)
{
    // A null argv0 throws std::invalid_argument from the path constructor before the fallback is
    // tried.
    TinyPath::path path(argv0);
    if (!path.exists())
        path = GetRealPath();
    if (path.is_empty())
        throw std::runtime_error("Could not resolve current process path.");
    if (!path.is_absolute())
        throw std::runtime_error("Current process path is expected to be absolute.");
    return path;
}

std::string GetVersion(const TinyPath::path& path)
{
    const std::string name = path.filename();
    return name.substr(name.find('.'));
}

TinyPath::path GetInstallJvmPath(const TinyPath::path& path)
{
    const TinyPath::path dir = path.parent_path();
    const TinyPath::path beside = dir / "repository/jre";
    if (beside.exists())
        return beside;
    // The version is needed only on this branch, so a program name without a dot is accepted while
    // the plain folder exists. For /opt/app/prog.2024.1 the result is
    // /opt/app/repository.2024.1/jre.
    return dir / ("repository" + GetVersion(path)) / "jre";
}

std::vector<TinyPath::path> MakePathsCanonicalAndAbsolute(const std::vector<TinyPath::path>& paths,
                                                         const TinyPath::path& base)
{
    // Order and duplicates are preserved. Absolute entries need not exist, but a relative one that
    // cannot be resolved makes resolve_absolute throw and the whole call fail.
    std::vector<TinyPath::path> result;
    for (const auto& p : paths) {
        if (p.is_empty())
            continue;
        if (p.is_absolute())
            result.push_back(p);
        else
            result.push_back((base / p).lexically_normalized().resolve_absolute());
    }
    return result;
}

} // namespace RunJavaUtils
