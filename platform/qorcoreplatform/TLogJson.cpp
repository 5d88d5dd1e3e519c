#include "qorcoreplatform/TLogJson.h"

#include <QDateTime>

#include <sys/syscall.h>
#include <unistd.h>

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
    line["ts"] = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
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
