#pragma once
// An in-memory byte stream, for small request bodies (JSON and XML documents).
// A buffer that was never opened is an empty stream: Size 0, nothing to read.

#include "qorcoreplatform/TIO.h"

#include <QByteArray>

class TBuffer : public TIO {
public:
    TBuffer() = default;
    explicit TBuffer(QByteArray data) : m_data(std::move(data)) {}

    // Opening for writing alone (WriteOnly without ReadOnly) or with Truncate empties the
    // buffer; Append puts the position at the end; otherwise it is at the start.
    // Returns false, changing nothing, for NotOpen.
    bool Open(TIO::OpenMode mode);
    bool IsOpen() const override { return m_mode != TIO::NotOpen; }
    void Close() override { m_mode = TIO::NotOpen; }

    // Throws QorvaneException when the buffer is not open for reading.
    std::size_t Read(void* buffer, std::size_t size) override;
    // Overwrites from the position and extends the buffer as needed; throws
    // QorvaneException when the buffer is not open for writing.
    void Write(const void* buffer, std::size_t size) override;
    void Write(const QByteArray& bytes) { Write(bytes.constData(), std::size_t(bytes.size())); }
    // A position from 0 to Size(); anything else throws QorvaneException.
    void Seek(long long pos) override;
    long long Pos() const override { return m_pos; }
    long long Size() const override { return m_data.size(); }

    const QByteArray& Data() const { return m_data; }

private:
    QByteArray m_data;
    long long m_pos = 0;
    TIO::OpenMode m_mode = TIO::NotOpen;
};
