#include "qorcoreplatform/TLogger.h"

#include <condition_variable>
#include <cstdio>
#include <system_error>
#include <thread>

namespace TLog {

namespace {
// Never destroyed: stop callbacks that run while the process exits still log.
struct LoggerSlot {
    std::mutex mutex;
    std::shared_ptr<Logger> logger = std::make_shared<NullLogger>();
};
LoggerSlot& Slot()
{
    static LoggerSlot* slot = new LoggerSlot;
    return *slot;
}
} // namespace

std::shared_ptr<Logger> Logger::Get()
{
    LoggerSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    return slot.logger;
}

void Logger::Set(std::shared_ptr<Logger> logger)
{
    LoggerSlot& slot = Slot();
    std::lock_guard lock(slot.mutex);
    slot.logger = logger ? std::move(logger) : std::make_shared<NullLogger>();
}

void Logger::LogDetail(int, Severity severity, const Event& event)
{
    Log(severity, event);
}

void ChannelLogger::Log(Severity severity, const Event& event)
{
    if (!Accepts(severity))
        return;
    try {
        Event stamped = event;
        if (stamped.GetActivity().isEmpty())
            stamped.SetActivity(ActivityInfoFactory::CreateActivityInfo());
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        for (const auto& channel : m_channels) {
            try {
                channel->Append(AccessLevel::Public, severity, stamped);
            } catch (...) {
                ChannelFailedLocked();
            }
        }
    } catch (...) {
        // Out of memory while stamping the event: the event is lost, the program goes on.
    }
}

void ChannelLogger::Flush()
{
    std::lock_guard lock(m_mutex);
    for (const auto& channel : m_channels) {
        try {
            channel->Flush();
        } catch (...) {
            ChannelFailedLocked();
        }
    }
}

void ChannelLogger::ChannelFailedLocked()
{
    if (m_channelFailed)
        return;
    m_channelFailed = true;
    static const char message[] = "A log channel failed; the event was not written there.\n";
    std::fwrite(message, 1, sizeof message - 1, stderr);
    std::fflush(stderr);
}

void ChannelLogger::Sync()
{
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard lock(m_mutex);
        channels = m_channels;
    }
    for (const auto& channel : channels) {
        try {
            channel->Sync();
        } catch (...) {
            std::lock_guard lock(m_mutex);
            ChannelFailedLocked();
        }
    }
}

void ChannelLogger::AddChannel(std::shared_ptr<Channel> channel)
{
    std::lock_guard lock(m_mutex);
    if (!m_closed && channel)
        m_channels.push_back(std::move(channel));
}

void ChannelLogger::CloseChannels()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    for (const auto& channel : m_channels) {
        channel->Flush();
        channel->Close();
    }
    m_channels.clear();
}

void LogMessage(Severity severity, const TString& text)
{
    Logger::Get()->Log(severity, Event(u"msg", Literal(text)));
}

void LogMessage(NonErrorSeverity severity, const TString& text)
{
    LogMessage(static_cast<Severity>(severity), text);
}

void LogMessage(Severity severity, const TString& text, TError::ErrorInfo error)
{
    Logger::Get()->Log(severity, Event(u"msg", Literal(text), std::move(error)));
}

void LogMessage(const TString& text)
{
    LogMessage(Info, text);
}

} // namespace TLog

void LogFlush()
{
    TLog::Logger::Get()->Flush();
}

bool LogFlushAndWait(unsigned milliseconds)
{
    auto logger = TLog::Logger::Get();

    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    // The flush and the sync run apart so that a channel or a device that does not
    // answer cannot hold the caller past its bound; the thread finishes on its own and
    // owns what it uses.
    try {
        std::thread([logger, state] {
            logger->Flush();
            logger->Sync();
            std::lock_guard lock(state->mutex);
            state->finished = true;
            state->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false; // no thread to spare: the log is not known to be on disk
    }
    std::unique_lock lock(state->mutex);
    return state->done.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return state->finished; });
}
