#include "ReadableConsoleChannel.h"

#include "Logger.h"
#include "qorsys/TFormat.h"

#include <cstdio>

namespace QorErrorReporting {

namespace {

const char16_t* SeverityWord(TLog::Severity severity)
{
    switch (severity) {
    case TLog::Info: return u"INFO";
    case TLog::Warn: return u"WARN";
    case TLog::Error: return u"ERROR";
    case TLog::Fatal: return u"FATAL";
    default: return nullptr;
    }
}

} // namespace

TString ReadableConsoleChannel::ReadableText(const TLog::Value& value)
{
    if (!value.IsObject())
        return value.Text();
    TString text = u"{";
    for (const auto& [name, member] : value.GetMembers())
        text += name + u": " + ReadableText(member) + u";";
    return text + u"}";
}

bool ReadableConsoleChannel::ShouldShowInConsole(const TLog::Event& event)
{
    return event.GetKey().EqualsNoCase(TString(u"crashes-upload")) || event.GetKey().EqualsNoCase(TString(u"logs-upload"));
}

void ReadableConsoleChannel::Append(TLog::AccessLevel, TLog::Severity severity, const TLog::Event& event)
{
    const char16_t* word = SeverityWord(severity);
    if (!word || !ShouldShowInConsole(event))
        return;
    // Each message is followed by an empty line.
    Logger::WriteConsoleLine(severity >= TLog::Error ? stderr : stdout,
                             TFormat(u"[%1]: %2", word, ReadableText(event.GetValue())), 2);
}

} // namespace QorErrorReporting
