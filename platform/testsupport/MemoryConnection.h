#pragma once
// An IPC_Connection in memory, for tests of code that reads and writes connections.
// MemoryConnection::Pair gives the two ends of one stream; a Read waits (up to a few
// seconds, so that a faulty test fails instead of hanging) until its bytes are there,
// and Disconnect at either end wakes waiting reads with ipc_connection_closed.

#include "IPC_Connection.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qortest {

class MemoryConnection : public IPC_Connection {
public:
    // One direction of the stream.
    struct Pipe {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<char> bytes;
        bool closed = false;
        std::size_t largestRead = 0; // the longest single Read asked of the reader

        void Close()
        {
            {
                std::lock_guard lock(mutex);
                closed = true;
            }
            changed.notify_all();
        }
    };

    MemoryConnection(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : m_in(std::move(in)), m_out(std::move(out)) {}

    static std::pair<std::unique_ptr<MemoryConnection>, std::unique_ptr<MemoryConnection>> Pair()
    {
        auto a = std::make_shared<Pipe>();
        auto b = std::make_shared<Pipe>();
        return {std::make_unique<MemoryConnection>(a, b), std::make_unique<MemoryConnection>(b, a)};
    }

    void Disconnect() override
    {
        m_in->Close();
        m_out->Close();
    }
    std::string GetDescriptor() override { return "memory"; }

    void Write(const char* data, size_t length) override
    {
        {
            std::lock_guard lock(m_out->mutex);
            if (m_out->closed)
                throw ipc_connection_closed("memory connection closed (Write)");
            m_out->bytes.insert(m_out->bytes.end(), data, data + length);
        }
        m_out->changed.notify_all();
    }

    using IPC_Connection::Read;
    using IPC_Connection::Write;
    void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }

    void Read(char* buffer, size_t length) override
    {
        std::unique_lock lock(m_in->mutex);
        m_in->largestRead = std::max(m_in->largestRead, length);
        for (size_t done = 0; done < length;) {
            if (!m_in->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !m_in->bytes.empty() || m_in->closed; }))
                throw std::runtime_error("memory connection: nothing to read for 10 s");
            if (m_in->bytes.empty())
                throw ipc_connection_closed("memory connection closed (Read)");
            const size_t count = std::min(length - done, m_in->bytes.size());
            std::copy_n(m_in->bytes.begin(), count, buffer + done);
            m_in->bytes.erase(m_in->bytes.begin(), m_in->bytes.begin() + static_cast<std::ptrdiff_t>(count));
            done += count;
        }
    }

    void Skip(size_t length) override
    {
        std::string scratch(length, '\0');
        Read(scratch.data(), length);
    }

    bool IsReadPending(int milliseconds) override
    {
        std::unique_lock lock(m_in->mutex);
        const auto ready = [&] { return !m_in->bytes.empty() || m_in->closed; };
        if (milliseconds < 0)
            return ready();
        if (milliseconds == 0) {
            m_in->changed.wait(lock, ready);
            return true;
        }
        return m_in->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
    }

    // What is waiting to be read at this end.
    std::size_t Available()
    {
        std::lock_guard lock(m_in->mutex);
        return m_in->bytes.size();
    }
    std::size_t LargestRead()
    {
        std::lock_guard lock(m_in->mutex);
        return m_in->largestRead;
    }

private:
    std::shared_ptr<Pipe> m_in;
    std::shared_ptr<Pipe> m_out;
};

} // namespace qortest
