#pragma once
// What the watched calls of FileWatch.h share: the judge of one path, and the ways to
// reach the definition a call would have reached without the watch.

#include <dlfcn.h>
#include <fcntl.h>

namespace qorfuzz {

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

// Sets up the trap of raw system calls (WatchedSystemCalls.cpp); a finding when the
// kernel refuses it.
void TrapRawSystemCalls();

} // namespace qorfuzz
