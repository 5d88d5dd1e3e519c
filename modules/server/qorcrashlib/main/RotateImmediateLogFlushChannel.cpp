/*
 * A thin layer over the time-based channel: the base classes open, write and rotate the file, and
 * this class adds a flush per event and a public rotation.
 */
#include "RotateImmediateLogFlushChannel.h"

namespace QorErrorReporting {

RotateImmediateLogFlushChannel::RotateImmediateLogFlushChannel(const TPath& path, std::uint64_t intervalSeconds)
    : TLog::TimeBasedRotateFileChannel(path, intervalSeconds)
{
    TLog::RotateFileChannel::Open();
}

void RotateImmediateLogFlushChannel::Append(TLog::AccessLevel level, TLog::Severity severity, const TLog::Event& event)
{
    // The base rotates first when the interval has passed.
    TLog::TimeBasedRotateFileChannel::Append(level, severity, event);
    // Comes last so that it covers the event just written, also after a rotation.
    TLog::FileChannel::Flush();
}

bool RotateImmediateLogFlushChannel::ShouldRotate()
{
    return TLog::TimeBasedRotateFileChannel::ShouldRotate();
}

void RotateImmediateLogFlushChannel::RotateLog()
{
    TLog::RotateFileChannel::DoRotate();
}

} // namespace QorErrorReporting
