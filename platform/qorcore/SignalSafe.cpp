/*
 * Gives crash-time code its basic tools: text building in a caller's buffer, thread and time
 * calls, futex waits, and file creation, copying and moving. The buffers come from the caller or
 * the stack. The file functions build on each other: MoveFile falls back to CopyFile across file
 * systems, and CopyFile gets its target from CreateNewFile.
 */
#include "qorcore/SignalSafe.h"

#include "qorsys/OwnerOnlyFiles.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace SignalSafe {

std::size_t StringLength(const char* text)
{
    std::size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

bool StartsWith(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        if (*text != *prefix)
            return false;
    }
    return true;
}

// With capacity 0 there is no room even for the terminator, so the buffer is not written and the
// text counts as incomplete from the start.
Text::Text(char* buffer, std::size_t capacity) : m_buffer(buffer), m_capacity(capacity)
{
    if (m_capacity)
        m_buffer[0] = '\0';
    else
        m_complete = false;
}

Text& Text::Append(const char* text)
{
    return Append(text, StringLength(text));
}

Text& Text::Append(const char* text, std::size_t length)
{
    if (!m_capacity)
        return *this;
    for (std::size_t i = 0; i < length; ++i) {
        // One byte stays free for the terminator: capacity 4 takes "abc" of "abcd" and marks the
        // text incomplete.
        if (m_size + 1 >= m_capacity) {
            m_complete = false;
            break;
        }
        m_buffer[m_size++] = text[i];
    }
    m_buffer[m_size] = '\0';
    return *this;
}

Text& Text::AppendDecimal(std::uint64_t value)
{
    char digits[24];
    std::size_t n = 0;
    // Digits come out lowest first and are reversed below: 305 gives 5, 0, 3. The loop runs at
    // least once so that 0 yields "0"; the largest 64-bit value has 20 digits, so 24 are enough.
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    char ordered[24];
    for (std::size_t i = 0; i < n; ++i)
        ordered[i] = digits[n - 1 - i];
    return Append(ordered, n);
}

pid_t ThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

std::uint64_t MonotonicMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000 + std::uint64_t(ts.tv_nsec) / 1000000;
}

void SleepMilliseconds(unsigned milliseconds)
{
    timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep stores the time left in ts, so the next round
    // sleeps just the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Returns on a wake, a timeout, a signal or a word that already differs, without telling which, so
// the caller must check the word again.
void FutexWait(const void* word, int expected, unsigned milliseconds)
{
    timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void FutexWakeAll(const void* word)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool MakeDirectories(char* path)
{
    struct stat st{};
    if (stat(path, &st) == 0)
        return S_ISDIR(st.st_mode);
    // Cuts the path at each '/' in turn: for "/a/b/c" it makes "/a", then "/a/b". Failures here
    // are passed over, because the final call on the whole path decides the result. The path must
    // be writable memory.
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        OwnerOnlyFiles::MakeDirectory(path);
        *p = '/';
    }
    return OwnerOnlyFiles::MakeDirectory(path) >= 0;
}

int CreateNewFile(const char* path)
{
    using OwnerOnlyFiles::IfExists;
    int fd = OwnerOnlyFiles::OpenForWriting(path, O_WRONLY, IfExists::Fail);
    // Tries once more after removing what held the name; if the name is taken again in between,
    // the call fails.
    if (fd < 0 && errno == EEXIST && unlink(path) == 0)
        fd = OwnerOnlyFiles::OpenForWriting(path, O_WRONLY, IfExists::Fail);
    return fd;
}

bool WriteAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

bool CopyFile(const char* from, const char* to, std::uint64_t limit)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = CreateNewFile(to);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    while (limit) {
        std::size_t chunk = limit > (1u << 30) ? (1u << 30) : std::size_t(limit);
        ssize_t n = sendfile(out, in, nullptr, chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        // The source ended before the limit, which counts as success.
        if (n == 0)
            break;
        limit -= std::uint64_t(n);
    }
    // The data must reach the disk before success is reported, because MoveFile then deletes the
    // source.
    if (fsync(out) != 0)
        ok = false;
    if (close(out) != 0)
        ok = false;
    close(in);
    if (!ok)
        unlink(to);
    return ok;
}

bool MoveFile(const char* from, const char* to, char* scratch, std::size_t scratchSize)
{
    if (rename(from, to) == 0)
        return true;
    // Only a move across file systems is worth a copy; any other error is final.
    if (errno != EXDEV)
        return false;
    const char* target = to;
    if (scratch) {
        Text staged(scratch, scratchSize);
        staged.Append(to).Append(".part");
        // A scratch buffer too small for the name fails the move before anything is copied. For
        // "/d/x" the name "/d/x.part" needs 10 bytes with the terminator.
        if (!staged.Complete())
            return false;
        target = scratch;
    }
    if (!CopyFile(from, target, UINT64_MAX))
        return false;
    if (target != to && rename(target, to) != 0) {
        unlink(target);
        return false;
    }
    unlink(from);
    return true;
}

} // namespace SignalSafe
