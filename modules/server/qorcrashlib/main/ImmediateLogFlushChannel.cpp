#include "ImmediateLogFlushChannel.h"

namespace QorErrorReporting {

ImmediateLogFlushChannel::ImmediateLogFlushChannel(const TPath& path) : TLog::TruncateFileChannel(path, 9, 1) {}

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
