#pragma once
// The reporter's log file when a rotation interval is given: a new file after each
// interval (checked as events arrive) or on demand, every event handed to the system
// before Append returns.

#include "qorcoreplatform/TLogChannel.h"

#include <cstdint>

namespace QorErrorReporting {

class RotateImmediateLogFlushChannel : public TLog::TimeBasedRotateFileChannel {
public:
    // Opens the first file at once; an open failure throws.
    RotateImmediateLogFlushChannel(const TPath& path, std::uint64_t intervalSeconds);

    using TLog::TimeBasedRotateFileChannel::Append;
    void Append(TLog::AccessLevel level, TLog::Severity severity, const TLog::Event& event) override;
    bool ShouldRotate() override;

    // Starts a new file now.
    void RotateLog();
};

} // namespace QorErrorReporting
