#pragma once
// The reporter's log file without rotation: every event is handed to the system
// before Append returns, so nothing is lost when the process ends abruptly.

#include "qorcoreplatform/TLogChannel.h"

#include <memory>

namespace QorErrorReporting {

class ImmediateLogFlushChannel : public TLog::TruncateFileChannel {
public:
    // Truncates the file when opened and again when it would grow past 9 MB.
    explicit ImmediateLogFlushChannel(const TPath& path);
    // Appends to the file as it is and never truncates it: for a log that another
    // process may be writing.
    static std::shared_ptr<ImmediateLogFlushChannel> Appending(const TPath& path);

    using TLog::TruncateFileChannel::Append;
    void Append(TLog::AccessLevel level, TLog::Severity severity, const TLog::Event& event) override;
    void Flush() override;

private:
    ImmediateLogFlushChannel(const TPath& path, unsigned maxSizeMB, unsigned truncateOnOpen);
};

} // namespace QorErrorReporting
