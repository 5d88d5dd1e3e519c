#pragma once
// Shows the upload activities on the console as "[WARN]: text", each followed by an
// empty line: info and warnings on standard output, errors and fatal messages on
// standard error. Everything else reaches only the log file. A message shows as written,
// quotes and its own line feeds included, every other control character escaped
// (Logger::WriteConsoleLine); the log file keeps its JSON form.

#include "qorcoreplatform/TLogChannel.h"

namespace QorErrorReporting {

class ReadableConsoleChannel : public TLog::Channel {
public:
    using TLog::Channel::Append;
    void Append(TLog::AccessLevel level, TLog::Severity severity, const TLog::Event& event) override;
    void Flush() override {}

    // True for events of the "crashes-upload" and "logs-upload" activities (any case):
    // plain lines logged under those contexts and structured events of those names.
    static bool ShouldShowInConsole(const TLog::Event& event);

    // A value as a reader wants it: a text (a message) as written; an object as
    // "{name: value;name: value;}", members in their order, each value shown escaped
    // (TString::Shown), line feeds included.
    static TString ReadableText(const TLog::Value& value);
};

} // namespace QorErrorReporting
