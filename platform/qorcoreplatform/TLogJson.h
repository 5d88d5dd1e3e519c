#pragma once
// JSON rendering of log values and log lines (internal to the logging facility).

#include "qorcoreplatform/TLog.h"

#include <nlohmann/json.hpp>

#include <string>

namespace LogJson {

nlohmann::ordered_json FromValue(const TLog::Value& value);
// Compact, raw UTF-8; invalid UTF-8 is replaced rather than thrown on.
std::string Dump(const nlohmann::ordered_json& json);
// One log line without its line end: "ts", "pid", "tid", "sev", "k", "v", then
// "err" and "ctx" when the event has them.
std::string FormatLine(TLog::Severity severity, const TLog::Event& event);

} // namespace LogJson
