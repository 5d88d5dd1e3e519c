#include "qorcoreplatform/TLogJson.h"

#include <cstdio>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Every log line asks for local time, from any thread. The time-zone rules are loaded once,
// here, before the process has threads; each line then converts with localtime_r, which
// uses the loaded rules. (Asking the C library's tzset for every line, as a local date-time
// of the toolkit does, reloads the rules each time when TZ is unset: an allocation and a
// stat of /etc/localtime per line, under a lock of the C library's own.)
[[maybe_unused]] const bool g_timeZoneLoaded = (::tzset(), true);

// "yyyy-MM-ddTHH:mm:ss.zzz" in local time.
std::string LocalTimestamp()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    ::localtime_r(&now.tv_sec, &local);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(now.tv_nsec / 1000000));
    return text;
}

} // namespace

namespace LogJson {

nlohmann::ordered_json FromValue(const TLog::Value& value)
{
    if (!value.IsObject())
        return value.Text().toStdString();
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (const auto& [name, member] : value.GetMembers())
        obj[name.toStdString()] = FromValue(member);
    return obj;
}

std::string Dump(const nlohmann::ordered_json& json)
{
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string FormatLine(TLog::Severity severity, const TLog::Event& event)
{
    static thread_local const long tid = ::syscall(SYS_gettid);
    nlohmann::ordered_json line;
    line["ts"] = LocalTimestamp();
    line["pid"] = ::getpid();
    line["tid"] = tid;
    line["sev"] = TLog::SeverityToString(severity).toStdString();
    line["k"] = event.GetKey().toStdString();
    line["v"] = FromValue(event.GetValue());
    if (const auto& err = event.GetError(); err && err->error.IsError()) {
        line["err"] = {
            {"id", err->error.GetIdText().toStdString()},
            {"site", TString(err->error.GetSiteName()).toStdString()},
            {"src", static_cast<int>(err->source)},
            {"code", err->statusCode},
        };
    }
    if (!event.GetActivity().isEmpty())
        line["ctx"] = event.GetActivity().toStdString();
    return Dump(line);
}

} // namespace LogJson
