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
        return value.Text().ValidUnicode().toStdString();
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (const auto& [name, member] : value.GetMembers())
        obj[name.toStdString()] = FromValue(member);
    return obj;
}

std::string Dump(const nlohmann::ordered_json& json)
{
    const std::string raw = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The writer escapes U+0000 to U+001F but writes DEL and the C1 controls raw, which a
    // terminal showing the file would obey. In its output (valid UTF-8, every string
    // quoted) the byte 0x7F is DEL, and 0xC2 followed by 0x80 to 0x9F is a C1 control.
    if (raw.find_first_of("\x7f\xc2") == std::string::npos)
        return raw;
    std::string line;
    line.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(raw[i]);
        const unsigned char next = i + 1 < raw.size() ? static_cast<unsigned char>(raw[i + 1]) : 0;
        if (byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next <= 0x9f)) {
            const unsigned code = byte == 0x7f ? byte : next;
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", code);
            line += escape;
            i += byte == 0x7f ? 0 : 1;
        } else {
            line += raw[i];
        }
    }
    return line;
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
