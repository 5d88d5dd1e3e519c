#pragma once
// Log channels: where events go. File channels write one JSON line per event with
// a single write, so lines from many threads never tear. Every file a channel opens
// begins with an "open-log" event naming it; a rotation ends the old file with a
// "rotate-log" event naming the new and the old path, and Close ends the file with a
// "close-log" event. A rotation always opens a file of a new name.
//
// Writing a log never throws and never stops a program. A rotation whose next file
// cannot be opened (directory gone, disk full) leaves the current file in use, says so
// once on standard error and is tried again later.

#include "qorcoreplatform/TLog.h"
#include "qorcoreplatform/TPath.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace TLog {

// Tells `listener` of every rotation of a file channel in this process: the file that
// was ended and the file written from then on. A listener runs on the logging thread
// under the channel's lock, so it must neither log nor wait; listeners stay for the
// life of the process.
using RotationListener = std::function<void(const TPath& endedFile, const TPath& currentFile)>;
void AddRotationListener(RotationListener listener);

class Channel {
public:
    virtual ~Channel() = default;
    virtual void Append(Severity severity, const Event& event) { Append(AccessLevel::Public, severity, event); }
    virtual void Append(AccessLevel level, Severity severity, const Event& event) = 0;
    // Hands what the channel holds to the system.
    virtual void Flush() = 0;
    // Forces what the channel wrote to the disk (may block on the device).
    virtual void Sync() {}
    // Writes the channel's closing event, if it has one, and releases its file.
    virtual void Close() {}
};

class FileChannel : public Channel {
public:
    ~FileChannel() override;
    using Channel::Append;
    void Append(AccessLevel level, Severity severity, const Event& event) override;
    // Each event reaches the kernel inside Append; nothing is held back.
    void Flush() override;
    void Sync() override;
    void Close() override;

    virtual TPath GetPath() const;
    virtual double GetFileSizeMB() const;

protected:
    explicit FileChannel(const TPath& path) : m_path(path) {}

    // Opens `path` (truncated or appended to) and writes its "open-log" event. Holds m_mutex.
    void OpenFileLocked(const TPath& path, bool truncate);
    void CloseFileLocked(const char* closingEvent);
    void WriteLineLocked(Severity severity, const Event& event);
    // Writes one event to `fd`, which need not be the channel's current file; error gets 0 or the error of the
    // write that failed.
    static std::uint64_t WriteLineTo(int fd, Severity severity, const Event& event, int& error);
    // Tells a failed write to `path` on standard error, once for the channel's life.
    void WriteFailedLocked(const TPath& path, int error);
    bool IsOpenLocked() const { return m_fd >= 0; }
    // Called under m_mutex before each event is written.
    virtual void BeforeAppendLocked() {}

    mutable std::mutex m_mutex;
    TPath m_path;
    int m_fd = -1;
    std::uint64_t m_size = 0;
    std::chrono::steady_clock::time_point m_openedAt{};
    bool m_writeFailureTold = false;
};

// A single file, truncated when opened (unless told to append) and truncated again
// when it would grow past its size limit.
class TruncateFileChannel : public FileChannel {
public:
    TruncateFileChannel(const TPath& path, unsigned maxSizeMB, unsigned truncateOnOpen);

protected:
    void BeforeAppendLocked() override;

private:
    std::uint64_t m_maxBytes;
};

// A file that is replaced by a new one when ShouldRotate says so (checked before
// each event) or when DoRotate forces it.
class RotateFileChannel : public FileChannel {
public:
    // Opens the first file at the channel's path (truncated).
    virtual void Open();
    // Forces a rotation now.
    void DoRotate();
    // When the current file was opened.
    virtual std::chrono::system_clock::time_point GetTimestamp() const;
    virtual bool ShouldRotate() = 0;

protected:
    explicit RotateFileChannel(const TPath& path, unsigned maxBackupFiles = 0)
        : FileChannel(path), m_basePath(path), m_maxBackups(maxBackupFiles) {}
    void BeforeAppendLocked() override;
    // Opens the next file and then ends the current one; holds m_mutex. When the next
    // file cannot be opened the current one stays in use (see RotationFailedLocked).
    virtual void Rotate();
    virtual void OpenFile(const TPath& path);
    TPath NextPath() const;

    TPath m_basePath;
    unsigned m_maxBackups; // 0: keep every file
    std::deque<TPath> m_previous;
    std::chrono::system_clock::time_point m_timestamp{};

private:
    // Reports a failed rotation on standard error, once until a rotation succeeds
    // again, and holds the next automatic attempt back for a while, so that a full
    // disk does not cost every event a failed open.
    void RotationFailedLocked(const TPath& next, const char* reason);

    bool m_rotationFailing = false;
    std::chrono::steady_clock::time_point m_retryRotationAt{};
};

class SizeRotateFileChannel : public RotateFileChannel {
public:
    // A limit of 0 MB never rotates by size.
    SizeRotateFileChannel(const TPath& path, unsigned maxSizeMB, unsigned maxBackupFiles);
    bool ShouldRotate() override;

private:
    std::uint64_t m_maxBytes;
};

class TimeBasedRotateFileChannel : public RotateFileChannel {
public:
    TimeBasedRotateFileChannel(const TPath& path, std::uint64_t intervalSeconds);
    bool ShouldRotate() override;

private:
    std::chrono::seconds m_interval;
};

} // namespace TLog
