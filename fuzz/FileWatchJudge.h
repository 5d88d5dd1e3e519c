#pragma once
// What the watched calls of FileWatch.h share: the judge of one path, and the ways to
// reach the definition a call would have reached without the watch.
//
// The judge runs in the handler of a trapped system call too, which may interrupt the
// program anywhere (inside the allocator, holding a lock): it allocates nothing and takes
// no lock, and asks the kernel directly (SystemCall), past every interceptor.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace qorfuzz {

// A text kept in place, never on the heap. What does not fit is left out, and the text
// tells that it was (Cut): a path cut short is never judged as if it were whole.
template <std::size_t Capacity>
class FixedText {
public:
    FixedText() { m_text[0] = '\0'; }
    explicit FixedText(std::string_view text) : FixedText() { Append(text); }
    FixedText(const FixedText&) = delete;
    FixedText& operator=(const FixedText&) = delete;

    FixedText& Append(std::string_view part)
    {
        const std::size_t room = Capacity - m_size;
        const std::size_t taken = std::min(part.size(), room);
        std::memcpy(m_text + m_size, part.data(), taken);
        m_size += taken;
        m_text[m_size] = '\0';
        m_cut = m_cut || taken < part.size();
        return *this;
    }
    FixedText& AppendNumber(long number)
    {
        char digits[24];
        std::size_t at = sizeof digits;
        unsigned long rest = number < 0 ? 0UL - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
        do {
            digits[--at] = char('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        if (number < 0)
            digits[--at] = '-';
        return Append(std::string_view(digits + at, sizeof digits - at));
    }
    // Keeps the first `size` bytes.
    void Truncate(std::size_t size)
    {
        m_size = std::min(size, m_size);
        m_text[m_size] = '\0';
    }
    // Puts `with` in place of the first `count` bytes, when the result fits (Cut otherwise).
    void ReplaceFront(std::size_t count, std::string_view with)
    {
        count = std::min(count, m_size);
        if (m_size - count + with.size() > Capacity) {
            m_cut = true;
            return;
        }
        std::memmove(m_text + with.size(), m_text + count, m_size - count + 1);
        std::memcpy(m_text, with.data(), with.size());
        m_size = m_size - count + with.size();
    }

    std::string_view View() const { return {m_text, m_size}; }
    const char* CString() const { return m_text; }
    std::size_t Size() const { return m_size; }
    bool Cut() const { return m_cut; }

private:
    char m_text[Capacity + 1];
    std::size_t m_size = 0;
    bool m_cut = false;
};

// What an operation does with the thing its path names.
enum class Use {
    Read,   // reads a file's bytes
    Ask,    // asks about a file (its kind, size, owner, times, links, access), never its bytes
    List,   // lists a directory, or opens one
    Change, // creates, writes, removes, renames, or changes a file's size, mode, owner or times
};

// Whether the watch judges what this thread does now: while an input runs, outside the
// watch's own work.
bool Judges();

// Whether the operation may go on: true inside the sandbox and for what is allowed
// outside; a finding otherwise, or false (errno EACCES) when refusing. The path is taken
// from the directory `dirfd` names (or the working directory for AT_FDCWD); a link at its
// last component is followed when `followLast`.
bool Allowed(const char* operation, int dirfd, const char* path, Use use, bool followLast);

// The definition the program would have called without the watch.
template <typename F>
F Next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// A statically linked sanitizer defines some of the C library's functions itself (its
// checks, then the library's) and reaches them as __interceptor_<name>: that definition
// when there is one, else the library's.
template <typename F>
F NextOr(F intercepted, const char* name)
{
    return intercepted ? intercepted : Next<F>(name);
}

inline Use UseOfOpen(int flags)
{
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) || (flags & O_TMPFILE) == O_TMPFILE)
        return Use::Change;
    return (flags & O_DIRECTORY) ? Use::List : Use::Read;
}

// An open follows a link at the last component unless told not to, or unless it
// creates the file exclusively (which fails on any link there).
inline bool OpenFollows(int flags)
{
    return !(flags & O_NOFOLLOW) && !((flags & O_CREAT) && (flags & O_EXCL));
}

inline bool FollowsAt(int flags)
{
    return !(flags & AT_SYMLINK_NOFOLLOW);
}

// The path of a Unix-domain socket address (not necessarily ending in a null byte there),
// as a C string in `path`; empty for an abstract address or another family.
using SocketPathText = FixedText<sizeof(sockaddr_un::sun_path)>;
inline void SocketPathOf(const void* address, std::size_t length, SocketPathText& path)
{
    constexpr std::size_t kPathAt = offsetof(sockaddr_un, sun_path);
    const auto* socket = static_cast<const sockaddr_un*>(address);
    path.Truncate(0);
    if (socket && length > kPathAt && socket->sun_family == AF_UNIX)
        path.Append(std::string_view(socket->sun_path, ::strnlen(socket->sun_path, std::min(length - kPathAt,
                                                                                             sizeof socket->sun_path))));
}

// The system call `number` made directly through the C library's syscall(), as the
// kernel answers it (-1 and errno on failure): how the judge asks about paths.
long SystemCall(long number, long a = 0, long b = 0, long c = 0, long d = 0);

// Sets up the trap of raw system calls (WatchedSystemCalls.cpp); a finding when the
// kernel refuses it.
void TrapRawSystemCalls();

} // namespace qorfuzz
