#include "ReadableConsoleChannel.h"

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

TString TrimQuotes(const TString& text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && text.at(begin) == u'"')
        ++begin;
    while (end > begin && text.at(end - 1) == u'"')
        --end;
    return TString(text.mid(begin, end - begin));
}

} // namespace

bool ReadableConsoleChannel::ShouldShowInConsole(const TLog::Event& event)
{
    return event.GetKey().EqualsNoCase(TString(u"crashes-upload")) || event.GetKey().EqualsNoCase(TString(u"logs-upload"));
}

void ReadableConsoleChannel::Append(TLog::AccessLevel, TLog::Severity severity, const TLog::Event& event)
{
    const char16_t* word = SeverityWord(severity);
    if (!word || !ShouldShowInConsole(event))
        return;
    const TString text = TrimQuotes(TLog::Formatter::Format(event.GetValue()));
    const std::string line = TFormat(u"[%1]: %2\n", word, text).toStdString() + "\n";
    std::FILE* stream = severity >= TLog::Error ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

} // namespace QorErrorReporting
