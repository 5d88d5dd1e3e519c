#include "qorcore/LogImpl.h"

#include "qorcore/AppConfig.h"
#include "qorcore/PathUtils.h"

#include <unistd.h>

#include <utility>

LogImpl& LogImpl::Get()
{
    // Never destroyed: code that runs while the process exits may still use it.
    static LogImpl* instance = new LogImpl;
    return *instance;
}

void LogImpl::SetMinimalAcceptedSeverity(TLog::Severity severity)
{
    std::lock_guard lock(m_mutex);
    m_minimal = severity;
    if (m_logger)
        m_logger->SetMinimalAcceptedSeverity(severity);
}

TLog::Severity LogImpl::GetMinimalAcceptedSeverity() const
{
    std::lock_guard lock(m_mutex);
    return m_minimal;
}

void LogImpl::SetRotateSizeMB(unsigned megabytes)
{
    std::lock_guard lock(m_mutex);
    m_rotateSizeMB = megabytes;
}

void LogImpl::SetMaxBackupFileCount(unsigned count)
{
    std::lock_guard lock(m_mutex);
    m_maxBackups = count;
}

void LogImpl::SetDetail(const TString& detail)
{
    std::lock_guard lock(m_mutex);
    m_detail = detail;
}

void LogImpl::InitializeLoggingChannels(const TPath& path)
{
    const TPath dir = path.Parent();
    if (!dir.IsEmpty() && !DirectoryExists(dir))
        CreateDirectory(dir);
    unsigned size, backups;
    {
        std::lock_guard lock(m_mutex);
        size = m_rotateSizeMB;
        backups = m_maxBackups;
    }
    auto channel = std::make_shared<TLog::SizeRotateFileChannel>(path, size, backups);
    channel->Open();
    Install(std::move(channel));
}

void LogImpl::InitializeWithFileLoggingChannel(std::shared_ptr<TLog::FileChannel> channel)
{
    Install(std::move(channel));
}

void LogImpl::Install(std::shared_ptr<TLog::FileChannel> channel)
{
    auto logger = std::make_shared<TLog::ChannelLogger>();
    logger->AddChannel(channel);
    std::shared_ptr<TLog::ChannelLogger> previous;
    {
        // The process logger changes under the same lock as this log's own state, so a
        // Close or another start running at the same time cannot leave the process
        // logger pointing at a log other than the one this object holds.
        std::lock_guard lock(m_mutex);
        logger->SetMinimalAcceptedSeverity(m_minimal);
        previous = std::exchange(m_logger, logger);
        m_channel = std::move(channel);
        TLog::Logger::Set(logger);
    }
    if (previous)
        previous->CloseChannels();
}

void LogImpl::WriteHeader(const char* extra)
{
    std::shared_ptr<TLog::FileChannel> channel;
    TString detail;
    {
        std::lock_guard lock(m_mutex);
        channel = m_channel;
        detail = m_detail;
    }
    if (!channel)
        return;
    TLog::Object header;
    header.Add(u"program", ExecutablePath().Filename().NativeString());
    header.Add(u"pid", TString::number(static_cast<long long>(::getpid())));
    header.Add(u"version", AppConfig::GetInstance().GetBuildVersion());
    if (!detail.isEmpty())
        header.Add(u"detail", detail);
    if (extra && *extra)
        header.Add(u"extra", TString::fromUtf8(extra));
    // Straight to the file whatever the minimal severity, so every log says what wrote it.
    channel->Append(TLog::Info, TLog::Event(u"log-header", header));
}

TPath LogImpl::GetPath() const
{
    std::lock_guard lock(m_mutex);
    return m_channel ? m_channel->GetPath() : TPath();
}

bool LogImpl::IsOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_channel != nullptr;
}

void LogImpl::Close()
{
    std::shared_ptr<TLog::ChannelLogger> logger;
    {
        std::lock_guard lock(m_mutex);
        logger = std::move(m_logger);
        m_channel.reset();
        if (logger)
            TLog::Logger::Set(nullptr);
    }
    // Outside the lock: closing writes the "close-log" events.
    if (logger)
        logger->CloseChannels();
}
