#pragma once
// Shows the upload activities on the console as "[WARN]: text", each followed by an
// empty line: info and warnings on standard output, errors and fatal messages on
// standard error. Everything else reaches only the log file.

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
};

} // namespace QorErrorReporting
