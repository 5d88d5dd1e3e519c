/*
 * Filters log events for the console and turns them into readable lines. Append drops an event
 * whose severity has no word or whose key is not an upload activity, then formats the value
 * through ReadableText and passes the line to Logger.
 */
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
    // Null tells Append to drop the event, so a new severity stays off the console until it gets a
    // word here.
    default: return nullptr;
    }
}

} // namespace

TString ReadableConsoleChannel::ReadableText(const TLog::Value& value)
{
    if (!value.IsObject())
        return value.Text();
    // The fields of an event are values: each shown escaped, line feeds included.
    TString text = u"{";
    // Nested objects recurse instead of being escaped again, which gives for example "{a: x;b: {c:
    // y;};}".
    for (const auto& [name, member] : value.GetMembers())
        text += name.Shown() + u": " + (member.IsObject() ? ReadableText(member) : member.Text().Shown()) + u";";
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
                             TFormatVerbatim(u"[%1]: %2", word, ReadableText(event.GetValue())), 2);
}

} // namespace QorErrorReporting
