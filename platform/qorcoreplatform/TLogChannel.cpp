/*
 * Turns log events into JSON lines, appends them to a file, and empties or replaces that file when
 * a limit is reached. Append takes m_mutex, drops the event if no file is open, lets the
 * subclass's BeforeAppendLocked truncate or rotate, then writes to whatever m_fd now names. The
 * mutex is not recursive, so the Locked methods, Rotate and OpenFile expect the caller to hold it
 * already. A truncating channel opens its file in the constructor; a rotating one drops events
 * until Open is called.
 */
#include "qorcoreplatform/TLogChannel.h"

#include "qorcoreplatform/TFile.h"
#include "qorcoreplatform/TLogJson.h"
#include "qorsys/OwnerOnlyFiles.h"
#include "qorsys/TFormat.h"

#include <QDateTime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace TLog {

namespace {

Event PathEvent(const char* key, const TPath& path)
{
    return Event(TString(key), Object().Add(u"path", path.NativeString()));
}

// Returns 0, or the error of the write that failed.
int WriteAll(int fd, const std::string& bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    // A write may take only part of the buffer: if 100 of 300 bytes go out, p moves on by 100 and
    // the loop retries with the remaining 200.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno; // a log that cannot be written must not take the program down
        }
        p += n;
        left -= size_t(n);
    }
    return 0;
}

// Never destroyed: channels may rotate while the process exits.
struct RotationListeners {
    std::mutex mutex;
    std::vector<RotationListener> listeners;
};
RotationListeners& Listeners()
{
    static RotationListeners* listeners = new RotationListeners;
    return *listeners;
}

void NotifyRotation(const TPath& endedFile, const TPath& currentFile)
{
    // The list is copied so that listeners run without its mutex held; one that calls
    // AddRotationListener does not deadlock, and its addition counts from the next rotation.
    std::vector<RotationListener> listeners;
    {
        RotationListeners& all = Listeners();
        std::lock_guard lock(all.mutex);
        listeners = all.listeners;
    }
    for (const RotationListener& listener : listeners)
        listener(endedFile, currentFile);
}

} // namespace

void AddRotationListener(RotationListener listener)
{
    RotationListeners& all = Listeners();
    std::lock_guard lock(all.mutex);
    all.listeners.push_back(std::move(listener));
}

FileChannel::~FileChannel()
{
    // Only Close writes "close-log"; destruction just releases the descriptor.
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
}

void FileChannel::OpenFileLocked(const TPath& path, bool truncate)
{
    using OwnerOnlyFiles::IfExists;
    // O_APPEND makes each write land at the current end of the file. Without it, the first write
    // after TruncateFileChannel's ftruncate would go to the old offset and leave a hole before it.
    const int fd = OwnerOnlyFiles::OpenForWriting(path.NativeBytes().c_str(), O_WRONLY | O_APPEND,
                                                  truncate ? IfExists::Truncate : IfExists::Keep);
    if (fd < 0)
        ThrowPathError(u"Opening log file", path, errno);
    struct stat st {};
    // A kept file's existing bytes count towards the size limit.
    m_size = ::fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
    // Must be set before the "open-log" line below, which WriteLineLocked drops while m_fd is
    // negative. That line's length is added to the size taken above.
    m_fd = fd;
    m_path = path;
    m_openedAt = std::chrono::steady_clock::now();
    WriteLineLocked(Info, PathEvent("open-log", path));
}

void FileChannel::CloseFileLocked(const char* closingEvent)
{
    if (m_fd < 0)
        return;
    if (closingEvent)
        WriteLineLocked(Info, PathEvent(closingEvent, m_path));
    ::close(m_fd);
    m_fd = -1;
}

std::uint64_t FileChannel::WriteLineTo(int fd, Severity severity, const Event& event, int& error)
{
    std::string line = LogJson::FormatLine(severity, event);
    // The newline joins the buffer first so that line and ending go out in one write. The returned
    // length includes it; success is told only through error.
    line.push_back('\n');
    error = WriteAll(fd, line);
    return line.size();
}

void FileChannel::WriteLineLocked(Severity severity, const Event& event)
{
    if (m_fd < 0)
        return;
    int error = 0;
    m_size += WriteLineTo(m_fd, severity, event, error);
    if (error != 0)
        WriteFailedLocked(m_path, error);
}

void FileChannel::WriteFailedLocked(const TPath& path, int error)
{
    // Told once: a log that cannot be written (a full disk, a file-size limit) fails its later writes too, and a
    // line for each would only say it again.
    if (m_writeFailureTold)
        return;
    m_writeFailureTold = true;
    const std::string message = TFormat(u"Writing the log file '%1' failed: %2; lines logged later may be missing",
                                        path.NativeString(), TString::fromUtf8(std::strerror(error)))
                                    .toStdString() +
                                "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
}

void FileChannel::Append(AccessLevel, Severity severity, const Event& event)
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return;
    BeforeAppendLocked();
    WriteLineLocked(severity, event);
}

void FileChannel::Flush()
{
}

void FileChannel::Sync()
{
    int fd;
    {
        std::lock_guard lock(m_mutex);
        if (m_fd < 0)
            return;
        // The sync may block for long, so it runs outside the lock on a duplicate descriptor,
        // which stays valid if a rotation or Close closes m_fd meanwhile.
        fd = ::dup(m_fd);
    }
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
}

void FileChannel::Close()
{
    std::lock_guard lock(m_mutex);
    CloseFileLocked("close-log");
}

TPath FileChannel::GetPath() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

double FileChannel::GetFileSizeMB() const
{
    std::lock_guard lock(m_mutex);
    return double(m_size) / (1024.0 * 1024.0);
}

// The cast comes before the multiplication because 4096 MB is already 4294967296 bytes, too much
// for a 32-bit unsigned.
TruncateFileChannel::TruncateFileChannel(const TPath& path, unsigned maxSizeMB, unsigned truncateOnOpen)
    : FileChannel(path), m_maxBytes(std::uint64_t(maxSizeMB) * 1024 * 1024)
{
    std::lock_guard lock(m_mutex);
    OpenFileLocked(path, truncateOnOpen != 0);
}

void TruncateFileChannel::BeforeAppendLocked()
{
    // The coming line's length is not considered: with a 1 MB limit (1048576 bytes) and m_size at
    // 1048500, a 200-byte line is still written, and the next event truncates. A limit of 0 means
    // none.
    if (m_maxBytes == 0 || m_size < m_maxBytes)
        return;
    if (::ftruncate(m_fd, 0) == 0) {
        // Reset before the "open-log" line so that its bytes are counted in the emptied file.
        m_size = 0;
        WriteLineLocked(Info, PathEvent("open-log", m_path));
    }
}

void RotateFileChannel::Open()
{
    std::lock_guard lock(m_mutex);
    OpenFile(m_basePath);
}

void RotateFileChannel::OpenFile(const TPath& path)
{
    OpenFileLocked(path, true);
    m_timestamp = std::chrono::system_clock::now();
}

std::chrono::system_clock::time_point RotateFileChannel::GetTimestamp() const
{
    std::lock_guard lock(m_mutex);
    return m_timestamp;
}

void RotateFileChannel::DoRotate()
{
    std::lock_guard lock(m_mutex);
    // A closed channel is not reopened. A forced rotation skips both ShouldRotate and the retry
    // delay.
    if (IsOpenLocked())
        Rotate();
}

void RotateFileChannel::BeforeAppendLocked()
{
    // After a failed rotation, events keep going to the current file until the retry time has
    // passed.
    if (ShouldRotate() && (!m_rotationFailing || std::chrono::steady_clock::now() >= m_retryRotationAt))
        Rotate();
}

TPath RotateFileChannel::NextPath() const
{
    const TString stem = m_basePath.Stem();
    const TString ext = m_basePath.Extension();
    const TString stamp = TString(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")));
    const TPath dir = m_basePath.Parent();
    // Rotations within one millisecond share a stamp, so a number is added until the name is free:
    // app-STAMP.log, then app-STAMP-1.log.
    for (int n = 0;; ++n) {
        TString name = stem + u'-' + stamp;
        if (n > 0)
            name += u'-' + TString::number(n);
        if (!ext.isEmpty())
            name += u'.' + ext;
        const TPath candidate = dir / TPath(name);
        // The current path is excluded even if its file has been deleted from the directory.
        if (!PathExists(candidate) && !(candidate == m_path))
            return candidate;
    }
}

void RotateFileChannel::Rotate()
{
    // The next file is opened before the current one is ended, so a failure leaves the
    // current file whole and still in use, without a "rotate-log" event naming a file
    // that does not exist.
    const int oldFd = m_fd;
    // OpenFile overwrites these fields, so they are saved for the failure path to restore.
    const std::uint64_t oldSize = m_size;
    const TPath oldPath = m_path;
    const auto oldOpenedAt = m_openedAt;
    const auto oldTimestamp = m_timestamp;
    TPath newPath;
    const char* failure = nullptr;
    std::string reason;
    try {
        newPath = NextPath();
        // Lets the failure path tell a newly opened descriptor, which it must close, from none. If
        // NextPath throws, m_fd still equals oldFd and must stay open.
        m_fd = -1;
        OpenFile(newPath);
    } catch (const std::exception& e) {
        // Copied because the exception's text does not outlive the handler.
        reason = e.what();
        failure = reason.c_str();
    } catch (...) {
        failure = "unknown error";
    }
    if (failure) {
        if (m_fd >= 0 && m_fd != oldFd)
            ::close(m_fd);
        m_fd = oldFd;
        m_size = oldSize;
        // Restored before RotationFailedLocked, which names m_path as the file still being
        // written.
        m_path = oldPath;
        m_openedAt = oldOpenedAt;
        m_timestamp = oldTimestamp;
        RotationFailedLocked(newPath, failure);
        return;
    }
    m_rotationFailing = false;
    // The pair is written new path first: readers of rotated logs rely on that order.
    if (oldFd >= 0) {
        int error = 0;
        // Written through oldFd directly, since m_fd and m_size already belong to the new file.
        WriteLineTo(oldFd, Info, Event(u"rotate-log", Object().Add(u"new-path", newPath.NativeString()).Add(u"old-path", oldPath.NativeString())), error);
        if (error != 0)
            WriteFailedLocked(oldPath, error);
        ::close(oldFd);
    }
    NotifyRotation(oldPath, newPath);
    m_previous.push_back(oldPath);
    // With a limit of 2, the third rotation removes the oldest entry. The file just ended is at
    // the back, so it survives. Only files ended by this channel object are counted.
    while (m_maxBackups > 0 && m_previous.size() > m_maxBackups) {
        ::unlink(m_previous.front().NativeBytes().c_str());
        m_previous.pop_front();
    }
}

void RotateFileChannel::RotationFailedLocked(const TPath& next, const char* reason)
{
    // Long enough that a full disk costs little, short enough that a log comes back soon.
    constexpr std::chrono::seconds kRetryDelay(1);
    // Set ahead of the early return so that repeated failures also postpone the next attempt,
    // though only the first is reported.
    m_retryRotationAt = std::chrono::steady_clock::now() + kRetryDelay;
    if (m_rotationFailing)
        return;
    m_rotationFailing = true;
    const std::string message =
        TFormat(u"Log rotation to '%1' failed; still writing '%2': %3", next.NativeString(), m_path.NativeString(),
                TString::fromUtf8(reason))
            .toStdString() +
        "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
}

SizeRotateFileChannel::SizeRotateFileChannel(const TPath& path, unsigned maxSizeMB, unsigned maxBackupFiles)
    : RotateFileChannel(path, maxBackupFiles), m_maxBytes(std::uint64_t(maxSizeMB) * 1024 * 1024)
{
}

bool SizeRotateFileChannel::ShouldRotate()
{
    return m_maxBytes > 0 && m_size >= m_maxBytes;
}

TimeBasedRotateFileChannel::TimeBasedRotateFileChannel(const TPath& path, std::uint64_t intervalSeconds)
    : RotateFileChannel(path), m_interval(std::chrono::seconds(intervalSeconds))
{
}

bool TimeBasedRotateFileChannel::ShouldRotate()
{
    // The steady clock keeps wall-clock changes from affecting the interval. The check runs only
    // before an event, so an idle channel keeps its file past the interval.
    return m_interval.count() > 0 && std::chrono::steady_clock::now() - m_openedAt >= m_interval;
}

} // namespace TLog
