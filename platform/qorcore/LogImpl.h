#pragma once
// The process log: one log file written through the process logger (TLog::Logger).
// Until a channel is initialised, and again after Close, nothing is written.

#include "qorcoreplatform/TLogChannel.h"
#include "qorcoreplatform/TLogger.h"
#include "qorcoreplatform/TPath.h"

#include <memory>
#include <mutex>

class LogImpl {
public:
    static LogImpl& Get();

    // Messages below `severity` are dropped; Off (6) drops everything.
    void SetMinimalAcceptedSeverity(TLog::Severity severity);
    TLog::Severity GetMinimalAcceptedSeverity() const;
    // Size-based rotation of the files that InitializeLoggingChannels opens (0: none).
    void SetRotateSizeMB(unsigned megabytes);
    void SetMaxBackupFileCount(unsigned count);
    // A detail text that the log header carries.
    void SetDetail(const TString& detail);

    // Opens the log file at `path` (its directory is created when missing), rotating
    // by size as set above, and makes it the process log.
    void InitializeLoggingChannels(const TPath& path);
    // Makes the process log write through `channel`, which the caller made and opened.
    void InitializeWithFileLoggingChannel(std::shared_ptr<TLog::FileChannel> channel);
    // Writes a "log-header" event: program, process id, build version, detail.
    void WriteHeader(const char* extra = nullptr);

    // The current log file; empty when no log is open.
    TPath GetPath() const;
    bool IsOpen() const;
    // Ends the log file and silences the process log.
    void Close();

private:
    LogImpl() = default;
    void Install(std::shared_ptr<TLog::FileChannel> channel);

    mutable std::mutex m_mutex;
    TLog::Severity m_minimal = TLog::Info;
    unsigned m_rotateSizeMB = 0;
    unsigned m_maxBackups = 0;
    TString m_detail;
    std::shared_ptr<TLog::FileChannel> m_channel;
    std::shared_ptr<TLog::ChannelLogger> m_logger;
};
