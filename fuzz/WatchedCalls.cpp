// The C library's file operations as the file watch sees them (FileWatch.h): the
// process's own definitions, each judging its paths and then calling the definition the
// program would have called without the watch. They must stay the only definitions in
// the program, so checked forms of the library's headers are off here; the fuzz build
// exports each (fuzz/CMakeLists.txt) so that the shared libraries call them too.
#undef _FORTIFY_SOURCE

#include "FileWatch.h"
#include "FileWatchJudge.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

using qorfuzz::Allowed;
using qorfuzz::FollowsAt;
using qorfuzz::Use;

// A statically linked sanitizer defines some of these functions itself and reaches them as
// __interceptor_<name>: declared weak for every one, that definition is called where there
// is one, else the C library's.
#define QORFUZZ_INTERCEPTED(name) extern "C" decltype(name) __interceptor_##name __attribute__((weak));
// Defines `real` as a static local, so the lookup runs on the function's first call and the
// pointer is kept for later ones. Without a sanitizer's definition the weak symbol's address is
// null, and the name passed as text is what remains to look up. One use per scope, since the
// variable's name is fixed.
#define QORFUZZ_REAL(name) static const auto real = qorfuzz::NextOr(&__interceptor_##name, #name)

// A name given to QORFUZZ_REAL needs its line in this list, or the macro refers to an undeclared
// identifier. open and creat have none because they go through openat.
QORFUZZ_INTERCEPTED(openat)
QORFUZZ_INTERCEPTED(fopen)
QORFUZZ_INTERCEPTED(fopen64)
QORFUZZ_INTERCEPTED(freopen)
QORFUZZ_INTERCEPTED(freopen64)
QORFUZZ_INTERCEPTED(opendir)
QORFUZZ_INTERCEPTED(scandir)
QORFUZZ_INTERCEPTED(scandir64)
QORFUZZ_INTERCEPTED(scandirat)
QORFUZZ_INTERCEPTED(scandirat64)
QORFUZZ_INTERCEPTED(nftw)
QORFUZZ_INTERCEPTED(nftw64)
QORFUZZ_INTERCEPTED(ftw)
QORFUZZ_INTERCEPTED(ftw64)
QORFUZZ_INTERCEPTED(glob)
QORFUZZ_INTERCEPTED(glob64)
QORFUZZ_INTERCEPTED(mkstemp)
QORFUZZ_INTERCEPTED(mkstemp64)
QORFUZZ_INTERCEPTED(mkostemp)
QORFUZZ_INTERCEPTED(mkostemp64)
QORFUZZ_INTERCEPTED(mkstemps)
QORFUZZ_INTERCEPTED(mkstemps64)
QORFUZZ_INTERCEPTED(mkostemps)
QORFUZZ_INTERCEPTED(mkostemps64)
QORFUZZ_INTERCEPTED(mkdtemp)
QORFUZZ_INTERCEPTED(tmpfile)
QORFUZZ_INTERCEPTED(tmpfile64)
QORFUZZ_INTERCEPTED(rename)
QORFUZZ_INTERCEPTED(renameat)
QORFUZZ_INTERCEPTED(renameat2)
QORFUZZ_INTERCEPTED(unlink)
QORFUZZ_INTERCEPTED(unlinkat)
QORFUZZ_INTERCEPTED(remove)
QORFUZZ_INTERCEPTED(rmdir)
QORFUZZ_INTERCEPTED(mkdir)
QORFUZZ_INTERCEPTED(mkdirat)
QORFUZZ_INTERCEPTED(link)
QORFUZZ_INTERCEPTED(linkat)
QORFUZZ_INTERCEPTED(symlink)
QORFUZZ_INTERCEPTED(symlinkat)
QORFUZZ_INTERCEPTED(mkfifo)
QORFUZZ_INTERCEPTED(mkfifoat)
QORFUZZ_INTERCEPTED(mknod)
QORFUZZ_INTERCEPTED(mknodat)
QORFUZZ_INTERCEPTED(bind)
QORFUZZ_INTERCEPTED(connect)
QORFUZZ_INTERCEPTED(truncate)
QORFUZZ_INTERCEPTED(truncate64)
QORFUZZ_INTERCEPTED(chmod)
QORFUZZ_INTERCEPTED(lchmod)
QORFUZZ_INTERCEPTED(fchmodat)
QORFUZZ_INTERCEPTED(chown)
QORFUZZ_INTERCEPTED(lchown)
QORFUZZ_INTERCEPTED(fchownat)
QORFUZZ_INTERCEPTED(utime)
QORFUZZ_INTERCEPTED(utimes)
QORFUZZ_INTERCEPTED(lutimes)
QORFUZZ_INTERCEPTED(futimesat)
QORFUZZ_INTERCEPTED(utimensat)
QORFUZZ_INTERCEPTED(setxattr)
QORFUZZ_INTERCEPTED(lsetxattr)
QORFUZZ_INTERCEPTED(removexattr)
QORFUZZ_INTERCEPTED(lremovexattr)
QORFUZZ_INTERCEPTED(stat)
QORFUZZ_INTERCEPTED(stat64)
QORFUZZ_INTERCEPTED(lstat)
QORFUZZ_INTERCEPTED(lstat64)
QORFUZZ_INTERCEPTED(fstatat)
QORFUZZ_INTERCEPTED(fstatat64)
QORFUZZ_INTERCEPTED(statx)
QORFUZZ_INTERCEPTED(access)
QORFUZZ_INTERCEPTED(faccessat)
QORFUZZ_INTERCEPTED(readlink)
QORFUZZ_INTERCEPTED(readlinkat)

namespace {

// Every open, whatever form the caller used, is the library's openat (the same call for
// the working directory's AT_FDCWD).
int OpenAt(const char* operation, int dirfd, const char* path, int flags, mode_t mode)
{
    // Looked up rather than called by name: openat is defined below in this same program, and a
    // plain call here would come straight back through OpenAt without end.
    QORFUZZ_REAL(openat);
    // The flags decide two things: whether the open counts as reading or changing, and whether a
    // link in the last place is followed. On refusal the library is not called and errno is not
    // set here, so the caller sees whatever Allowed left in it.
    if (!Allowed(operation, dirfd, path, qorfuzz::UseOfOpen(flags), qorfuzz::OpenFollows(flags)))
        return -1;
    // The mode is passed along even when the caller gave none; it is 0 then, and openat ignores it
    // unless the flags create a file.
    return real(dirfd, path, flags, mode);
}

// Tells whether the caller of a variadic open passed a mode. Reading an argument that was not
// passed is undefined behaviour, so the flags have to be asked first.
bool OpenNeedsMode(int flags)
{
    // O_TMPFILE is made of several bits and shares one with O_DIRECTORY, so the whole mask is
    // compared. With O_RDONLY | O_DIRECTORY the bitwise and is not zero, yet it differs from
    // O_TMPFILE, and no mode is read.
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// Only a mode that starts with 'r' and has no '+' counts as reading: "r" and "rb" give Read, while
// "r+", "rb+", "w" and "a" give Change. A null mode is judged as the stricter Change.
Use UseOfStreamMode(const char* mode)
{
    return mode && mode[0] == 'r' && !std::strchr(mode, '+') ? Use::Read : Use::Change;
}

// A temporary file or directory is made in the directory its template names; the name
// itself is new (made exclusively, never through a link).
bool TemporaryAllowed(const char* operation, const char* pattern)
{
    // The X characters are still in the pattern at this point, which does no harm because they
    // stand in the last component and not in the directory.
    return Allowed(operation, AT_FDCWD, pattern, Use::Change, false);
}

// A walk of a directory tree (nftw, ftw) lists every directory below the one named, and
// through links unless told not to (FTW_PHYS): each entry is judged as the walk hands it
// to the caller, before the caller sees it. The caller's function, per thread.
thread_local int (*t_nftwVisit)(const char*, const struct stat*, int, FTW*) = nullptr;
// A slot of its own, because ftw's function takes no FTW argument and so has another type than
// nftw's.
thread_local int (*t_ftwVisit)(const char*, const struct stat*, int) = nullptr;
// Shared by both kinds of walk. Walking sets it for the length of one walk, and VisitAllowed reads
// it for each entry.
thread_local bool t_walkFollows = true;

// Judges one entry of a walk by the kind the library reports for it, with the link rule of the
// walk now running on this thread.
bool VisitAllowed(const char* path, int kind)
{
    // The three directory kinds are a directory before its contents, one after its contents
    // (FTW_DEPTH) and one that cannot be read. The remaining kinds, files and links among them,
    // are judged as reading.
    const Use use = kind == FTW_D || kind == FTW_DP || kind == FTW_DNR ? Use::List : Use::Read;
    return Allowed("walking a directory tree", AT_FDCWD, path, use, t_walkFollows);
}

// Given to the library in place of the caller's function. A refused entry returns -1, which is not
// zero and so stops the walk, and the caller gets it as the result of nftw, just as for a walk
// that failed.
int JudgedNftwVisit(const char* path, const struct stat* status, int kind, FTW* where)
{
    return VisitAllowed(path, kind) ? t_nftwVisit(path, status, kind, where) : -1;
}

// The same for ftw, reading ftw's own slot: an ftw started inside an nftw function leaves the
// outer function where it is.
int JudgedFtwVisit(const char* path, const struct stat* status, int kind)
{
    return VisitAllowed(path, kind) ? t_ftwVisit(path, status, kind) : -1;
}

// Runs a walk with `visit` as the caller's function on this thread (a walk may start
// another from inside its function).
template <typename Visit, typename Walk>
int Walking(Visit& slot, Visit visit, bool follows, Walk walk)
{
    // Both values of the outer walk are kept for the way back. If an nftw with FTW_PHYS (follows
    // false) starts an ftw from its function, the flag is true during the inner walk and must be
    // false again for the entries the outer walk still has to visit.
    const Visit outerVisit = slot;
    const bool outerFollows = t_walkFollows;
    // Set before the walk starts: the library passes no context to a visit function, so the
    // judging functions can find the caller's function only through this slot.
    slot = visit;
    t_walkFollows = follows;
    const int result = walk();
    slot = outerVisit;
    t_walkFollows = outerFollows;
    return result;
}

// A pattern's directory that is listed first: the part before the component with the
// first wildcard ("." when that is the first).
std::string FixedDirectoryOf(const char* pattern)
{
    const std::string text = pattern;
    const std::size_t wildcard = text.find_first_of("*?[");
    // Without a wildcard there is no directory to cut off, and the pattern itself is judged.
    if (wildcard == std::string::npos)
        return text;
    const std::size_t slash = text.rfind('/', wildcard);
    return slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
}

// A pattern lists its fixed directory, and every directory a match was found in; judged
// after the walk, which leaves nothing changed, before the caller sees any match.
template <typename Glob, typename Free>
int Globbed(Glob* found, int result, Free freeGlob)
{
    // An error or GLOB_NOMATCH goes back to the caller unchanged, and `found` is not read.
    if (result != 0)
        return result;
    // With GLOB_DOOFFS the array begins with gl_offs null entries that gl_pathc does not count,
    // and making a string from one would be undefined. With gl_offs 2 and gl_pathc 3 the matches
    // are entries 2, 3 and 4. With GLOB_APPEND the count includes the matches of earlier calls,
    // which are then judged again.
    for (std::size_t i = found->gl_offs; i < found->gl_offs + found->gl_pathc; ++i) {
        std::string directory = found->gl_pathv[i];
        const std::size_t slash = directory.find_last_of('/');
        // The directory a match lies in: "logs/a.txt" gives "logs", "a.txt" gives "." and "/etc"
        // gives "/".
        directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
        if (!Allowed("glob", AT_FDCWD, directory.c_str(), Use::List, true)) {
            // One refused directory fails the whole call. The list the library allocated is
            // released here, because a caller told of a failure gets no matches to use.
            freeGlob(found);
            return GLOB_ABORTED;
        }
    }
    return result;
}

} // namespace

// A macro and not a function, because va_start has to stand in the variadic function itself and
// name its last fixed parameter. It leaves a local `mode`, 0 when the flags call for none. The
// argument is read as int, the type of a literal such as 0644; va_arg also accepts that for an
// unsigned mode_t whose value fits in an int.
#define QORFUZZ_MODE_OF(flags)                                                                                         \
    mode_t mode = 0;                                                                                                   \
    if (OpenNeedsMode(flags)) {                                                                                        \
        va_list arguments;                                                                                             \
        va_start(arguments, flags);                                                                                    \
        mode = mode_t(va_arg(arguments, int));                                                                         \
        va_end(arguments);                                                                                             \
    }

extern "C" {

// ----- opens ------------------------------------------------------------------------------

int open(const char* path, int flags, ...)
{
    QORFUZZ_MODE_OF(flags)
    return OpenAt("open", AT_FDCWD, path, flags, mode);
}

// Judged under the same name as open and passed to the same openat, so a message does not tell the
// two apart.
int open64(const char* path, int flags, ...)
{
    QORFUZZ_MODE_OF(flags)
    return OpenAt("open", AT_FDCWD, path, flags, mode);
}

// `dirfd` goes to the judgement as well as to the library, since a relative path is relative to
// that directory and not to the working directory.
int openat(int dirfd, const char* path, int flags, ...)
{
    QORFUZZ_MODE_OF(flags)
    return OpenAt("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    QORFUZZ_MODE_OF(flags)
    return OpenAt("openat", dirfd, path, flags, mode);
}

// The checked forms that callers built with _FORTIFY_SOURCE reach (no mode: no O_CREAT).
int __open_2(const char* path, int flags)
{
    // The flags are judged as in open; only the mode is fixed.
    return OpenAt("open", AT_FDCWD, path, flags, 0);
}

int __open64_2(const char* path, int flags)
{
    return OpenAt("open", AT_FDCWD, path, flags, 0);
}

int __openat_2(int dirfd, const char* path, int flags)
{
    return OpenAt("openat", dirfd, path, flags, 0);
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    return OpenAt("openat", dirfd, path, flags, 0);
}

int creat(const char* path, mode_t mode)
{
    // creat is defined as an open with exactly these three flags. Its mode is an ordinary
    // parameter, so nothing variadic has to be read.
    return OpenAt("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode)
{
    return OpenAt("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    QORFUZZ_REAL(fopen);
    // The stream functions keep to the library's own fopen instead of OpenAt, so their path is
    // judged here, with the use taken from the mode string. A link in the last place is taken as
    // followed for each mode.
    return Allowed("fopen", AT_FDCWD, path, UseOfStreamMode(mode), true) ? real(path, mode) : nullptr;
}

FILE* fopen64(const char* path, const char* mode)
{
    QORFUZZ_REAL(fopen64);
    return Allowed("fopen", AT_FDCWD, path, UseOfStreamMode(mode), true) ? real(path, mode) : nullptr;
}

// A null path reopens the stream's own file in another mode: that file was judged when
// it was opened.
FILE* freopen(const char* path, const char* mode, FILE* stream)
{
    QORFUZZ_REAL(freopen);
    // On refusal the library is not called, so `stream` is left just as it was.
    return Allowed("freopen", AT_FDCWD, path, UseOfStreamMode(mode), true) ? real(path, mode, stream) : nullptr;
}

FILE* freopen64(const char* path, const char* mode, FILE* stream)
{
    QORFUZZ_REAL(freopen64);
    return Allowed("freopen", AT_FDCWD, path, UseOfStreamMode(mode), true) ? real(path, mode, stream) : nullptr;
}

// ----- temporary files ----------------------------------------------------------------------

int mkstemp(char* pattern)
{
    QORFUZZ_REAL(mkstemp);
    // The library writes the final name into `pattern`, so the judgement comes first; after a
    // refusal the template is unchanged.
    return TemporaryAllowed("mkstemp", pattern) ? real(pattern) : -1;
}

int mkstemp64(char* pattern)
{
    QORFUZZ_REAL(mkstemp64);
    return TemporaryAllowed("mkstemp", pattern) ? real(pattern) : -1;
}

int mkostemp(char* pattern, int flags)
{
    QORFUZZ_REAL(mkostemp);
    // The extra open flags, O_CLOEXEC for instance, are passed on without being judged: making the
    // file already counts as a change.
    return TemporaryAllowed("mkostemp", pattern) ? real(pattern, flags) : -1;
}

int mkostemp64(char* pattern, int flags)
{
    QORFUZZ_REAL(mkostemp64);
    return TemporaryAllowed("mkostemp", pattern) ? real(pattern, flags) : -1;
}

int mkstemps(char* pattern, int suffixLength)
{
    QORFUZZ_REAL(mkstemps);
    // The suffix is the fixed text after the X characters, 4 long in "logXXXXXX.txt". It is part
    // of the file name and does not alter which directory is judged.
    return TemporaryAllowed("mkstemps", pattern) ? real(pattern, suffixLength) : -1;
}

int mkstemps64(char* pattern, int suffixLength)
{
    QORFUZZ_REAL(mkstemps64);
    return TemporaryAllowed("mkstemps", pattern) ? real(pattern, suffixLength) : -1;
}

int mkostemps(char* pattern, int suffixLength, int flags)
{
    QORFUZZ_REAL(mkostemps);
    return TemporaryAllowed("mkostemps", pattern) ? real(pattern, suffixLength, flags) : -1;
}

int mkostemps64(char* pattern, int suffixLength, int flags)
{
    QORFUZZ_REAL(mkostemps64);
    return TemporaryAllowed("mkostemps", pattern) ? real(pattern, suffixLength, flags) : -1;
}

// The noexcept here and on later definitions repeats what the library's headers declare; a
// redeclaration in C++ has to carry the same exception specification. Failure is a null pointer
// here, since the result is the pattern and not a descriptor.
char* mkdtemp(char* pattern) noexcept
{
    QORFUZZ_REAL(mkdtemp);
    return TemporaryAllowed("mkdtemp", pattern) ? real(pattern) : nullptr;
}

// The C library makes these in its own temporary directory, whatever TMPDIR says.
FILE* tmpfile()
{
    QORFUZZ_REAL(tmpfile);
    // There is no path to judge, so the library's default directory stands in for it. Links are
    // followed here, unlike for the templates above, because the path names the directory itself
    // and not a new entry in it.
    return Allowed("tmpfile", AT_FDCWD, P_tmpdir, Use::Change, true) ? real() : nullptr;
}

FILE* tmpfile64()
{
    QORFUZZ_REAL(tmpfile64);
    return Allowed("tmpfile", AT_FDCWD, P_tmpdir, Use::Change, true) ? real() : nullptr;
}

// ----- listings -----------------------------------------------------------------------------

DIR* opendir(const char* path)
{
    QORFUZZ_REAL(opendir);
    // Judged as a listing once, when the directory is opened; the reads from the returned DIR are
    // not judged in these definitions.
    return Allowed("opendir", AT_FDCWD, path, Use::List, true) ? real(path) : nullptr;
}

// A refusal comes before the library allocates anything, so `entries` is not written and the
// caller has nothing to free.
int scandir(const char* path, struct dirent*** entries, int (*filter)(const struct dirent*),
            int (*order)(const struct dirent**, const struct dirent**))
{
    QORFUZZ_REAL(scandir);
    return Allowed("scandir", AT_FDCWD, path, Use::List, true) ? real(path, entries, filter, order) : -1;
}

// Needs its own `real`: the entries and both callbacks use dirent64, which is a different type in
// C++ even where the layout is the same.
int scandir64(const char* path, struct dirent64*** entries, int (*filter)(const struct dirent64*),
              int (*order)(const struct dirent64**, const struct dirent64**))
{
    QORFUZZ_REAL(scandir64);
    return Allowed("scandir", AT_FDCWD, path, Use::List, true) ? real(path, entries, filter, order) : -1;
}

int scandirat(int dirfd, const char* path, struct dirent*** entries, int (*filter)(const struct dirent*),
              int (*order)(const struct dirent**, const struct dirent**))
{
    QORFUZZ_REAL(scandirat);
    return Allowed("scandirat", dirfd, path, Use::List, true) ? real(dirfd, path, entries, filter, order) : -1;
}

int scandirat64(int dirfd, const char* path, struct dirent64*** entries, int (*filter)(const struct dirent64*),
                int (*order)(const struct dirent64**, const struct dirent64**))
{
    QORFUZZ_REAL(scandirat64);
    return Allowed("scandirat", dirfd, path, Use::List, true) ? real(dirfd, path, entries, filter, order) : -1;
}

int nftw(const char* path, int (*visit)(const char*, const struct stat*, int, FTW*), int descriptors, int flags)
{
    QORFUZZ_REAL(nftw);
    // FTW_PHYS makes the walk report links instead of following them. The same answer serves for
    // the starting path and, through Walking, for each entry.
    const bool follows = !(flags & FTW_PHYS);
    // The starting path is judged before the walk, because by the first visit the library has
    // already looked at it.
    if (!Allowed("nftw", AT_FDCWD, path, Use::List, follows))
        return -1;
    // The library gets the judging function, and the caller's own waits in the thread's slot. The
    // lambda may capture by reference because Walking runs it before returning.
    return Walking(t_nftwVisit, visit, follows, [&] { return real(path, JudgedNftwVisit, descriptors, flags); });
}

int nftw64(const char* path, int (*visit)(const char*, const struct stat64*, int, FTW*), int descriptors, int flags)
{
    // On this system a stat64 is a stat: one walk serves both.
    static_assert(sizeof(struct stat64) == sizeof(struct stat));
    // Goes through the nftw above, so the walk is judged there once and reported under that name.
    // The caller's function is cast to the stat form, which relies on the two structures being the
    // same.
    return nftw(path, reinterpret_cast<int (*)(const char*, const struct stat*, int, FTW*)>(visit), descriptors,
                flags);
}

int ftw(const char* path, int (*visit)(const char*, const struct stat*, int), int descriptors)
{
    QORFUZZ_REAL(ftw);
    // ftw has no flags and follows links, hence the fixed true here and in the call of Walking.
    if (!Allowed("ftw", AT_FDCWD, path, Use::List, true))
        return -1;
    return Walking(t_ftwVisit, visit, true, [&] { return real(path, JudgedFtwVisit, descriptors); });
}

int ftw64(const char* path, int (*visit)(const char*, const struct stat64*, int), int descriptors)
{
    // Rests on the same match of stat64 and stat that the assertion in nftw64 checks.
    return ftw(path, reinterpret_cast<int (*)(const char*, const struct stat*, int)>(visit), descriptors);
}

int glob(const char* pattern, int flags, int (*onError)(const char*, int), glob_t* found) noexcept
{
    QORFUZZ_REAL(glob);
    // The temporary string lives until the end of the full expression, so its text is valid while
    // Allowed reads it. A refusal leaves `found` unwritten, with nothing to free.
    if (!Allowed("glob", AT_FDCWD, FixedDirectoryOf(pattern).c_str(), Use::List, true))
        return GLOB_ABORTED;
    // The library's walk runs first, as an argument, and Globbed then judges its matches. The free
    // function passed has to belong to the same glob type, as globfree64 does for glob64_t below.
    return Globbed(found, real(pattern, flags, onError, found), ::globfree);
}

int glob64(const char* pattern, int flags, int (*onError)(const char*, int), glob64_t* found) noexcept
{
    QORFUZZ_REAL(glob64);
    if (!Allowed("glob", AT_FDCWD, FixedDirectoryOf(pattern).c_str(), Use::List, true))
        return GLOB_ABORTED;
    return Globbed(found, real(pattern, flags, onError, found), ::globfree64);
}

// ----- names: renames, removals, links, directories, special files --------------------------

int rename(const char* from, const char* to) noexcept
{
    QORFUZZ_REAL(rename);
    // Renaming acts on a link itself and not on what it points to, so neither path is followed.
    // The second path is judged only if the first was allowed.
    return Allowed("rename (from)", AT_FDCWD, from, Use::Change, false) &&
                   Allowed("rename (to)", AT_FDCWD, to, Use::Change, false)
               ? real(from, to)
               : -1;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept
{
    QORFUZZ_REAL(renameat);
    // Each path is judged against its own directory descriptor; the two may differ.
    return Allowed("renameat (from)", fromDir, from, Use::Change, false) &&
                   Allowed("renameat (to)", toDir, to, Use::Change, false)
               ? real(fromDir, from, toDir, to)
               : -1;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept
{
    QORFUZZ_REAL(renameat2);
    // The flags need no judgement of their own: even with RENAME_EXCHANGE, which swaps the two,
    // the names changed are the two already judged as changes.
    return Allowed("renameat2 (from)", fromDir, from, Use::Change, false) &&
                   Allowed("renameat2 (to)", toDir, to, Use::Change, false)
               ? real(fromDir, from, toDir, to, flags)
               : -1;
}

int unlink(const char* path) noexcept
{
    QORFUZZ_REAL(unlink);
    // Removes the link and not its target, so the last component is not followed.
    return Allowed("unlink", AT_FDCWD, path, Use::Change, false) ? real(path) : -1;
}

int unlinkat(int dirfd, const char* path, int flags) noexcept
{
    QORFUZZ_REAL(unlinkat);
    // With AT_REMOVEDIR this removes a directory instead of a file; either way the entry itself is
    // what changes.
    return Allowed("unlinkat", dirfd, path, Use::Change, false) ? real(dirfd, path, flags) : -1;
}

int remove(const char* path) noexcept
{
    QORFUZZ_REAL(remove);
    // Serves files and empty directories alike, and a link is removed as a link.
    return Allowed("remove", AT_FDCWD, path, Use::Change, false) ? real(path) : -1;
}

int rmdir(const char* path) noexcept
{
    QORFUZZ_REAL(rmdir);
    return Allowed("rmdir", AT_FDCWD, path, Use::Change, false) ? real(path) : -1;
}

int mkdir(const char* path, mode_t mode) noexcept
{
    QORFUZZ_REAL(mkdir);
    // A link that already has this name makes mkdir fail instead of being followed, so the name
    // itself is judged.
    return Allowed("mkdir", AT_FDCWD, path, Use::Change, false) ? real(path, mode) : -1;
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept
{
    QORFUZZ_REAL(mkdirat);
    return Allowed("mkdirat", dirfd, path, Use::Change, false) ? real(dirfd, path, mode) : -1;
}

// A new hard link gives access to the file it names: both paths are judged. A symbolic
// link's target text is only a text until something opens through it.
int link(const char* from, const char* to) noexcept
{
    QORFUZZ_REAL(link);
    // The existing file is judged as a change, not a read: through its new name it could be
    // altered later without its old path being seen.
    return Allowed("link (from)", AT_FDCWD, from, Use::Change, false) &&
                   Allowed("link (to)", AT_FDCWD, to, Use::Change, false)
               ? real(from, to)
               : -1;
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept
{
    QORFUZZ_REAL(linkat);
    // linkat leaves a link in the last place alone unless AT_SYMLINK_FOLLOW is given. That is the
    // reverse of calls such as fstatat, which follow unless told not to, so FollowsAt is not used
    // here.
    return Allowed("linkat (from)", fromDir, from, Use::Change, (flags & AT_SYMLINK_FOLLOW) != 0) &&
                   Allowed("linkat (to)", toDir, to, Use::Change, false)
               ? real(fromDir, from, toDir, to, flags)
               : -1;
}

int symlink(const char* target, const char* path) noexcept
{
    QORFUZZ_REAL(symlink);
    return Allowed("symlink", AT_FDCWD, path, Use::Change, false) ? real(target, path) : -1;
}

int symlinkat(const char* target, int dirfd, const char* path) noexcept
{
    QORFUZZ_REAL(symlinkat);
    // `dirfd` belongs to `path` only; the target text is stored as given and not resolved against
    // it.
    return Allowed("symlinkat", dirfd, path, Use::Change, false) ? real(target, dirfd, path) : -1;
}

int mkfifo(const char* path, mode_t mode) noexcept
{
    QORFUZZ_REAL(mkfifo);
    return Allowed("mkfifo", AT_FDCWD, path, Use::Change, false) ? real(path, mode) : -1;
}

int mkfifoat(int dirfd, const char* path, mode_t mode) noexcept
{
    QORFUZZ_REAL(mkfifoat);
    return Allowed("mkfifoat", dirfd, path, Use::Change, false) ? real(dirfd, path, mode) : -1;
}

int mknod(const char* path, mode_t mode, dev_t device) noexcept
{
    QORFUZZ_REAL(mknod);
    // Only the place of the new name is judged; the kind of file in `mode` and the device number
    // are passed on as they are.
    return Allowed("mknod", AT_FDCWD, path, Use::Change, false) ? real(path, mode, device) : -1;
}

int mknodat(int dirfd, const char* path, mode_t mode, dev_t device) noexcept
{
    QORFUZZ_REAL(mknodat);
    return Allowed("mknodat", dirfd, path, Use::Change, false) ? real(dirfd, path, mode, device) : -1;
}

// Binding a Unix-domain socket to a path makes a file there; connecting to one opens it.
int bind(int socket, const sockaddr* address, socklen_t length) noexcept
{
    QORFUZZ_REAL(bind);
    qorfuzz::SocketPathText path;
    // The length is needed along with the address because the path in a Unix-domain address need
    // not end in a null byte.
    qorfuzz::SocketPathOf(address, length, path);
    // Binding makes a new name and fails if one is there already, a link included, so the last
    // component is not followed. The library gets the caller's own address, not the extracted
    // text.
    return Allowed("bind", AT_FDCWD, path.CString(), Use::Change, false) ? real(socket, address, length) : -1;
}

int connect(int socket, const sockaddr* address, socklen_t length)
{
    QORFUZZ_REAL(connect);
    qorfuzz::SocketPathText path;
    qorfuzz::SocketPathOf(address, length, path);
    // Connecting makes no file, so it is judged as reading, and a link to a socket is followed to
    // the socket.
    return Allowed("connect", AT_FDCWD, path.CString(), Use::Read, true) ? real(socket, address, length) : -1;
}

// ----- sizes, modes, owners, times, attributes -----------------------------------------------

int truncate(const char* path, off_t length) noexcept
{
    QORFUZZ_REAL(truncate);
    // Acts on the file a link leads to, so that file's place is what has to be judged.
    return Allowed("truncate", AT_FDCWD, path, Use::Change, true) ? real(path, length) : -1;
}

int truncate64(const char* path, off64_t length) noexcept
{
    QORFUZZ_REAL(truncate64);
    return Allowed("truncate", AT_FDCWD, path, Use::Change, true) ? real(path, length) : -1;
}

int chmod(const char* path, mode_t mode) noexcept
{
    QORFUZZ_REAL(chmod);
    // chmod changes the target of a link, while lchmod below is about the link itself; the last
    // argument of Allowed is the difference between the two.
    return Allowed("chmod", AT_FDCWD, path, Use::Change, true) ? real(path, mode) : -1;
}

int lchmod(const char* path, mode_t mode) noexcept
{
    QORFUZZ_REAL(lchmod);
    return Allowed("lchmod", AT_FDCWD, path, Use::Change, false) ? real(path, mode) : -1;
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) noexcept
{
    QORFUZZ_REAL(fchmodat);
    // Here the caller chooses through the flags, and the judgement has to look at the same file
    // the library will change.
    return Allowed("fchmodat", dirfd, path, Use::Change, FollowsAt(flags)) ? real(dirfd, path, mode, flags) : -1;
}

int chown(const char* path, uid_t owner, gid_t group) noexcept
{
    QORFUZZ_REAL(chown);
    return Allowed("chown", AT_FDCWD, path, Use::Change, true) ? real(path, owner, group) : -1;
}

int lchown(const char* path, uid_t owner, gid_t group) noexcept
{
    QORFUZZ_REAL(lchown);
    return Allowed("lchown", AT_FDCWD, path, Use::Change, false) ? real(path, owner, group) : -1;
}

// An empty path with AT_EMPTY_PATH acts on the file `dirfd` holds open: judged when it was opened.
int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) noexcept
{
    QORFUZZ_REAL(fchownat);
    return Allowed("fchownat", dirfd, path, Use::Change, FollowsAt(flags)) ? real(dirfd, path, owner, group, flags)
                                                                            : -1;
}

int utime(const char* path, const struct utimbuf* times) noexcept
{
    QORFUZZ_REAL(utime);
    // Null `times` means the current time, which is still a change to the file.
    return Allowed("utime", AT_FDCWD, path, Use::Change, true) ? real(path, times) : -1;
}

int utimes(const char* path, const struct timeval times[2]) noexcept
{
    QORFUZZ_REAL(utimes);
    return Allowed("utimes", AT_FDCWD, path, Use::Change, true) ? real(path, times) : -1;
}

int lutimes(const char* path, const struct timeval times[2]) noexcept
{
    QORFUZZ_REAL(lutimes);
    return Allowed("lutimes", AT_FDCWD, path, Use::Change, false) ? real(path, times) : -1;
}

// A null path changes the times of the file `dirfd` holds open: judged when it was opened.
int futimesat(int dirfd, const char* path, const struct timeval times[2]) noexcept
{
    QORFUZZ_REAL(futimesat);
    // There are no flags to ask, and futimesat follows links, hence the fixed true.
    return Allowed("futimesat", dirfd, path, Use::Change, true) ? real(dirfd, path, times) : -1;
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) noexcept
{
    QORFUZZ_REAL(utimensat);
    return Allowed("utimensat", dirfd, path, Use::Change, FollowsAt(flags)) ? real(dirfd, path, times, flags) : -1;
}

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) noexcept
{
    QORFUZZ_REAL(setxattr);
    // These flags only say whether the attribute may or must exist already. Whether a link is
    // followed is settled by which function is called, this one or lsetxattr.
    return Allowed("setxattr", AT_FDCWD, path, Use::Change, true) ? real(path, name, value, size, flags) : -1;
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) noexcept
{
    QORFUZZ_REAL(lsetxattr);
    return Allowed("lsetxattr", AT_FDCWD, path, Use::Change, false) ? real(path, name, value, size, flags) : -1;
}

int removexattr(const char* path, const char* name) noexcept
{
    QORFUZZ_REAL(removexattr);
    return Allowed("removexattr", AT_FDCWD, path, Use::Change, true) ? real(path, name) : -1;
}

int lremovexattr(const char* path, const char* name) noexcept
{
    QORFUZZ_REAL(lremovexattr);
    return Allowed("lremovexattr", AT_FDCWD, path, Use::Change, false) ? real(path, name) : -1;
}

// ----- questions about a file: its kind, size and times, access, links ------------------------

int stat(const char* path, struct stat* status) noexcept
{
    QORFUZZ_REAL(stat);
    // Only asks about the file without opening it, so it is judged as Ask and not Read. After a
    // refusal `status` is not written.
    return Allowed("stat", AT_FDCWD, path, Use::Ask, true) ? real(path, status) : -1;
}

int stat64(const char* path, struct stat64* status) noexcept
{
    QORFUZZ_REAL(stat64);
    return Allowed("stat", AT_FDCWD, path, Use::Ask, true) ? real(path, status) : -1;
}

int lstat(const char* path, struct stat* status) noexcept
{
    QORFUZZ_REAL(lstat);
    // Asks about the link itself, wherever it points, so only the link's own place is judged.
    return Allowed("lstat", AT_FDCWD, path, Use::Ask, false) ? real(path, status) : -1;
}

int lstat64(const char* path, struct stat64* status) noexcept
{
    QORFUZZ_REAL(lstat64);
    return Allowed("lstat", AT_FDCWD, path, Use::Ask, false) ? real(path, status) : -1;
}

int fstatat(int dirfd, const char* path, struct stat* status, int flags) noexcept
{
    QORFUZZ_REAL(fstatat);
    return Allowed("fstatat", dirfd, path, Use::Ask, FollowsAt(flags)) ? real(dirfd, path, status, flags) : -1;
}

int fstatat64(int dirfd, const char* path, struct stat64* status, int flags) noexcept
{
    QORFUZZ_REAL(fstatat64);
    return Allowed("fstatat", dirfd, path, Use::Ask, FollowsAt(flags)) ? real(dirfd, path, status, flags) : -1;
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* status) noexcept
{
    QORFUZZ_REAL(statx);
    // The flags come before the mask here, unlike in fstatat, where they are last; only the flags
    // bear on the judgement.
    return Allowed("statx", dirfd, path, Use::Ask, FollowsAt(flags)) ? real(dirfd, path, flags, mask, status) : -1;
}

int access(const char* path, int mode) noexcept
{
    QORFUZZ_REAL(access);
    // Even with W_OK this is a question and changes nothing, so `mode` plays no part in the
    // judgement.
    return Allowed("access", AT_FDCWD, path, Use::Ask, true) ? real(path, mode) : -1;
}

int faccessat(int dirfd, const char* path, int mode, int flags) noexcept
{
    QORFUZZ_REAL(faccessat);
    return Allowed("faccessat", dirfd, path, Use::Ask, FollowsAt(flags)) ? real(dirfd, path, mode, flags) : -1;
}

ssize_t readlink(const char* path, char* target, size_t size) noexcept
{
    QORFUZZ_REAL(readlink);
    // Reads the text of the link itself, so it is not followed. The result is a byte count and the
    // text is not null-terminated; both are handed on as the library gives them.
    return Allowed("readlink", AT_FDCWD, path, Use::Ask, false) ? real(path, target, size) : -1;
}

ssize_t readlinkat(int dirfd, const char* path, char* target, size_t size) noexcept
{
    QORFUZZ_REAL(readlinkat);
    return Allowed("readlinkat", dirfd, path, Use::Ask, false) ? real(dirfd, path, target, size) : -1;
}

} // extern "C"

// Resolving a path, to find out where it leads, asks about each of its components: what a
// confinement check does before it lets the path be used. Those questions are not judged:
// the C library's realpath is not watched, and the standard library's canonical and
// weakly_canonical (which ask about the path and its parents first) run unjudged.
namespace std::filesystem {

path canonical(const path& p)
{
    // Looked up by its mangled name because a C++ function has no plain one and canonical is
    // overloaded. The string has to match the standard library's symbol exactly, parameter types
    // and the __cxx11 namespace included, so it changes if the signature does.
    static const auto real = qorfuzz::Next<path (*)(const path&)>("_ZNSt10filesystem9canonicalERKNS_7__cxx114pathE");
    // A named local, so that it lasts until the function returns or `real` throws. An unnamed
    // temporary would be gone before the call, and the questions asked while resolving would be
    // judged.
    const qorfuzz::FileWatch::Unjudged resolving;
    return real(p);
}

path canonical(const path& p, error_code& error)
{
    // The overload with an error code is a separate symbol, with the second parameter at the end
    // of its name; it reports failure through `error` where the other throws.
    static const auto real = qorfuzz::Next<path (*)(const path&, error_code&)>(
        "_ZNSt10filesystem9canonicalERKNS_7__cxx114pathERSt10error_code");
    const qorfuzz::FileWatch::Unjudged resolving;
    return real(p, error);
}

path weakly_canonical(const path& p)
{
    // Unlike canonical, this accepts a path whose last parts do not exist yet, as when a check
    // comes before a file is made. It resolves the part that exists and appends the rest.
    static const auto real =
        qorfuzz::Next<path (*)(const path&)>("_ZNSt10filesystem16weakly_canonicalERKNS_7__cxx114pathE");
    const qorfuzz::FileWatch::Unjudged resolving;
    return real(p);
}

path weakly_canonical(const path& p, error_code& error)
{
    static const auto real = qorfuzz::Next<path (*)(const path&, error_code&)>(
        "_ZNSt10filesystem16weakly_canonicalERKNS_7__cxx114pathERSt10error_code");
    // Declared after `real` is set up, so only the resolving itself runs unjudged, not the lookup
    // of the symbol.
    const qorfuzz::FileWatch::Unjudged resolving;
    return real(p, error);
}

} // namespace std::filesystem
