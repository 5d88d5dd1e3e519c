#pragma once
// A byte stream: what files, in-memory buffers and request bodies have in common.
//
// Positions are the stream's own. A stream that presents a window of another (a part of
// a file) may report Pos and Size relative to its window while Seek keeps taking the
// underlying positions; a caller that must return to a position it saw through Pos
// therefore measures the shift between the two (see TNetworkReply's rewind).

#include <QFlags>

#include <cstddef>

class TIO {
public:
    enum OpenModeFlag {
        NotOpen = 0x0,
        ReadOnly = 0x1,
        WriteOnly = 0x2,
        ReadWrite = ReadOnly | WriteOnly,
        Append = 0x4,
        Truncate = 0x8,
    };
    Q_DECLARE_FLAGS(OpenMode, OpenModeFlag)

    TIO() = default;
    virtual ~TIO() = default;
    TIO(const TIO&) = delete;
    TIO& operator=(const TIO&) = delete;

    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    // Reads up to `size` bytes at the current position and returns the count read, 0 at
    // the end. Failures throw.
    virtual std::size_t Read(void* buffer, std::size_t size) = 0;
    // Writes all bytes or throws.
    virtual void Write(const void* buffer, std::size_t size) = 0;
    virtual void Seek(long long pos) = 0;
    virtual long long Pos() const = 0;
    virtual long long Size() const = 0;

    bool AtEnd() const { return Pos() >= Size(); }

protected:
    TIO(TIO&&) = default;
    TIO& operator=(TIO&&) = default;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TIO::OpenMode)
