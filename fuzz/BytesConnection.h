#pragma once
// A connection whose peer sent exactly the bytes of one input and then closed: reads
// take from the input and fail with ipc_connection_closed once it is used up; what is
// written is counted, and kept when asked for. Nothing ever waits.

#include "IPC_Connection.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qorfuzz {

class BytesConnection final : public IPC_Connection {
public:
    explicit BytesConnection(std::string_view bytes, bool keepWritten = false)
        : m_bytes(bytes), m_keepWritten(keepWritten)
    {
    }

    void Disconnect() override { m_closed = true; }
    std::string GetDescriptor() override { return "fuzz input"; }
    void Write(const char* data, size_t length) override
    {
        if (m_closed)
            throw ipc_connection_closed("fuzz connection closed (Write)");
        m_written += length;
        if (m_keepWritten)
            m_kept.append(data, length);
    }
    void Read(char* buffer, size_t length) override
    {
        if (m_closed || m_bytes.size() - m_at < length) {
            m_at = m_bytes.size();
            throw ipc_connection_closed("fuzz connection closed (Read)");
        }
        std::memcpy(buffer, m_bytes.data() + m_at, length);
        m_at += length;
    }
    void Skip(size_t length) override
    {
        if (m_closed || m_bytes.size() - m_at < length) {
            m_at = m_bytes.size();
            throw ipc_connection_closed("fuzz connection closed (Skip)");
        }
        m_at += length;
    }
    // Something to read, or the close to notice: always.
    bool IsReadPending(int) override { return true; }

    bool AtEnd() const { return m_closed || m_at == m_bytes.size(); }
    std::size_t Written() const { return m_written; }
    // What was written, when kept.
    const std::string& Kept() const { return m_kept; }

private:
    std::string_view m_bytes;
    std::size_t m_at = 0;
    std::size_t m_written = 0;
    bool m_keepWritten;
    std::string m_kept;
    bool m_closed = false;
};

} // namespace qorfuzz
