#include "qorcoreplatform/TLogger.h"

#include <condition_variable>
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
    Event stamped = event;
    if (stamped.GetActivity().isEmpty())
        stamped.SetActivity(ActivityInfoFactory::CreateActivityInfo());
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    for (const auto& channel : m_channels)
        channel->Append(AccessLevel::Public, severity, stamped);
}

void ChannelLogger::Flush()
{
    std::lock_guard lock(m_mutex);
    for (const auto& channel : m_channels)
        channel->Flush();
}

void ChannelLogger::Sync()
{
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard lock(m_mutex);
        channels = m_channels;
    }
    for (const auto& channel : channels)
        channel->Sync();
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
    logger->Flush();

    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    // The sync runs apart so that a device that does not answer cannot hold the caller
    // past its bound; the thread finishes on its own and owns what it uses.
    std::thread([logger, state] {
        logger->Sync();
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->done.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    return state->done.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return state->finished; });
}
