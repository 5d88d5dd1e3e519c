#pragma once
// Small helpers that are safe inside a signal handler: they call only async-signal-safe
// system calls, never allocate, never lock and never touch errno-dependent library state.
// The crash handler and its minidump writer are built from these.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace SignalSafe {

std::size_t StringLength(const char* text);
bool StartsWith(const char* text, const char* prefix);

// A text in a fixed buffer: appends what fits and remembers when something did not.
class Text {
public:
    Text(char* buffer, std::size_t capacity);

    Text& Append(const char* text);
    Text& Append(const char* text, std::size_t length);
    Text& AppendDecimal(std::uint64_t value);

    const char* c_str() const { return m_buffer; }
    std::size_t size() const { return m_size; }
    // False when an append was cut short: the text is then not to be used as a path.
    bool Complete() const { return m_complete; }

private:
    char* m_buffer;
    std::size_t m_capacity;
    std::size_t m_size = 0;
    bool m_complete = true;
};

pid_t ThreadId();
std::uint64_t MonotonicMilliseconds();
void SleepMilliseconds(unsigned milliseconds);

// Waits while *word == expected, at most `milliseconds`; wakes every waiter on the word.
void FutexWait(const void* word, int expected, unsigned milliseconds);
void FutexWakeAll(const void* word);

// Creates the directory and its missing parents with mode 0700; `path` is changed
// during the call and restored. True when the directory exists afterwards.
bool MakeDirectories(char* path);

// Creates the file `path` for writing, new and owner-only, never through a link
// (OwnerOnlyFiles). Whatever is at the name already, a file left by an earlier process
// or a planted link, is removed first (not followed). Returns the descriptor or -1.
int CreateNewFile(const char* path);

// Writes all of `data`; false on any error.
bool WriteAll(int fd, const void* data, std::size_t size);

// Copies at most `limit` bytes of `from` into a new file `to` (CreateNewFile).
bool CopyFile(const char* from, const char* to, std::uint64_t limit);

// Renames `from` to `to`; across file systems it copies and removes `from`. When
// `scratch` (a buffer of `scratchSize` bytes) is given, a copy first lands under a
// temporary name beside `to`, so that `to` never appears half written.
bool MoveFile(const char* from, const char* to, char* scratch, std::size_t scratchSize);

} // namespace SignalSafe
