#pragma once
// The process logger and the message functions that write through it. Until a log
// is started the logger is a NullLogger, which drops everything.

#include "qorcoreplatform/TLog.h"
#include "qorcoreplatform/TLogChannel.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// The platform's detail values, which name the part of the product a message is
// about; the logging facility carries them as numbers.
namespace LogDetail {
enum LogDetailEnums : int {};
}

namespace TLog {

class Logger {
public:
    virtual ~Logger() = default;

    // The current process logger; never null.
    static std::shared_ptr<Logger> Get();
    // Installs `logger` as the process logger (null: the NullLogger again).
    static void Set(std::shared_ptr<Logger> logger);

    virtual void Log(Severity severity, const Event& event) = 0;
    // As Log, with the platform's detail value carried along.
    virtual void LogDetail(int detail, Severity severity, const Event& event);
    virtual void Flush() = 0;
    // Forces every channel's data to the disk.
    virtual void Sync() = 0;
    virtual void AddChannel(std::shared_ptr<Channel> channel) = 0;
    virtual void SetMinimalAcceptedSeverity(Severity severity) = 0;
    virtual bool Accepts(Severity severity) const = 0;
};

class NullLogger final : public Logger {
public:
    void Log(Severity, const Event&) override {}
    void Flush() override {}
    void Sync() override {}
    void AddChannel(std::shared_ptr<Channel>) override {}
    void SetMinimalAcceptedSeverity(Severity) override {}
    bool Accepts(Severity) const override { return false; }
};

// Hands each accepted event to every channel, one event at a time. A channel that
// throws loses that event and the others still get it: logging never throws.
class ChannelLogger final : public Logger {
public:
    explicit ChannelLogger(Severity minimal = Info) : m_minimal(minimal) {}
    void Log(Severity severity, const Event& event) override;
    void Flush() override;
    void Sync() override;
    void AddChannel(std::shared_ptr<Channel> channel) override;
    void SetMinimalAcceptedSeverity(Severity severity) override { m_minimal = severity; }
    bool Accepts(Severity severity) const override { return severity >= m_minimal.load() && severity < Off; }
    // Closes every channel; the logger writes nothing afterwards.
    void CloseChannels();

private:
    // Says once on standard error that a channel failed.
    void ChannelFailedLocked();

    std::atomic<Severity> m_minimal;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Channel>> m_channels;
    bool m_closed = false;
    bool m_channelFailed = false;
};

void LogMessage(Severity severity, const TString& text);
void LogMessage(NonErrorSeverity severity, const TString& text);
void LogMessage(Severity severity, const TString& text, TError::ErrorInfo error);
void LogMessage(const TString& text);

} // namespace TLog

// The same message functions at global scope, as most callers spell them. A plain
// message is an event with the key "msg"; the overload without severity logs at info.
using TLog::LogMessage;

// Hands what the logger holds to the system.
void LogFlush();
// Flushes and forces the log to the disk; returns once that is done or after
// `milliseconds`, whichever comes first (a stuck disk cannot hold the caller).
bool LogFlushAndWait(unsigned milliseconds);
