/*
 * Passes each event to the truncating base channel and then flushes the file, in that order, since
 * a flush made first would leave the new event buffered.
 */
#include "ImmediateLogFlushChannel.h"

namespace QorErrorReporting {

ImmediateLogFlushChannel::ImmediateLogFlushChannel(const TPath& path) : ImmediateLogFlushChannel(path, 9, 1) {}

ImmediateLogFlushChannel::ImmediateLogFlushChannel(const TPath& path, unsigned maxSizeMB, unsigned truncateOnOpen)
    : TLog::TruncateFileChannel(path, maxSizeMB, truncateOnOpen)
{
}

// Uses new because the constructor taking the limits is private, out of reach of std::make_shared.
std::shared_ptr<ImmediateLogFlushChannel> ImmediateLogFlushChannel::Appending(const TPath& path)
{
    // A size limit of 0 never truncates.
    return std::shared_ptr<ImmediateLogFlushChannel>(new ImmediateLogFlushChannel(path, 0, 0));
}

void ImmediateLogFlushChannel::Append(TLog::AccessLevel level, TLog::Severity severity, const TLog::Event& event)
{
    TLog::TruncateFileChannel::Append(level, severity, event);
    TLog::FileChannel::Flush();
}

void ImmediateLogFlushChannel::Flush()
{
    TLog::FileChannel::Flush();
}

} // namespace QorErrorReporting
