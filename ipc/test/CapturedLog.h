/*
 * Installs a process-wide logger whose channel copies the severity and text of each message into a
 * list, so that a test can check what was logged. Logging threads append while the test reads
 * through Lines or polls with WaitFor; the channel's mutex guards the list between them.
 */
#pragma once

#include "qorcoreplatform/TLogger.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Keeps the messages logged while it exists, as the process logger's only channel.
class CapturedLog
{
public:
    CapturedLog()
    {
        auto logger = std::make_shared<TLog::ChannelLogger>(TLog::Info);
        logger->AddChannel(m_channel);
        TLog::Logger::Set(logger);
    }
    // Sets null and does not restore an earlier logger, so the lifetimes of two instances must not
    // overlap.
    ~CapturedLog() { TLog::Logger::Set(nullptr); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::pair<TLog::Severity, std::string>> Lines() { return m_channel->Lines(); }
    // Waits up to limit for a line that contains text: a thread may log what it did after others have seen it done.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;)
        {
            for (const auto& line : Lines())
                if (line.second.find(text) != std::string::npos)
                    return true;
            // Checked after the scan, so the lines are looked at once even when limit is zero.
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    class Channel : public TLog::Channel
    {
    public:
        using TLog::Channel::Append;
        void Append(TLog::AccessLevel, TLog::Severity severity, const TLog::Event& event) override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.emplace_back(severity, event.GetValue().Text().toStdString());
        }
        void Flush() override {}
        std::vector<std::pair<TLog::Severity, std::string>> Lines()
        {
            // Returns a copy made under the lock, so the caller can iterate while other threads go
            // on logging.
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_lines;
        }

    private:
        std::mutex m_mutex;
        std::vector<std::pair<TLog::Severity, std::string>> m_lines;
    };

    std::shared_ptr<Channel> m_channel = std::make_shared<Channel>();
};
