#pragma once
// How the programs create files and directories. What they create belongs to its owner
// alone (files 0600, directories 0700, whatever the umask), and no file is opened for
// writing through a symbolic link at its name: a link planted where a program writes
// would otherwise choose the file that the program overwrites. Every file that a program
// writes, from records and archives to logs, lock files and crash dumps, is opened here.
//
// Only async-signal-safe system calls are made, without allocation: the crash handler
// uses these functions in its signal handler too.

#include <sys/types.h>

namespace OwnerOnlyFiles {

inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirectoryMode = 0700;

// What OpenForWriting does with a file that is at the path already.
enum class IfExists {
    Fail,     // the open fails with EEXIST: the file returned is new, nobody else has it open
    Truncate, // the file is emptied
    Keep,     // the content stays (appending, locking)
};

// Opens `path` for writing; `access` is O_WRONLY or O_RDWR, with O_APPEND when wanted.
// A missing file is created with kFileMode. A link at the path fails with ELOOP, and an
// existing path that is not a regular file (a directory, a pipe, a device) fails too,
// without waiting for a reader and before anything is truncated. Returns a close-on-exec
// descriptor, or -1 with errno set.
int OpenForWriting(const char* path, int access, IfExists existing);

// Creates one directory with kDirectoryMode. Returns 1 when it was created, 0 when a
// directory (or a link to one) is there already, -1 with errno set otherwise. The
// parent must exist.
int MakeDirectory(const char* path);

// Whether `path` itself (not a link to it) is a directory of the calling user that
// no other user may write to, so that nobody else can add, replace or remove its files.
bool IsPrivateDirectory(const char* path);

} // namespace OwnerOnlyFiles
