// The file watch of FileWatch.h: the process's own definitions of the file operations
// of the C library, each judging its paths and then calling the library's (or, under a
// sanitizer, the sanitizer's) definition. They must stay the only definitions in the
// program, so checked forms of the library's headers are off here.
#undef _FORTIFY_SOURCE

#include "FileWatch.h"

#include "FuzzSupport.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qorfuzz {

namespace {

// What an operation does with the thing its path names.
enum class Use {
    Read,   // reads a file's bytes
    List,   // lists a directory, or opens one
    Change, // creates, writes, removes, renames, or changes a file's size, mode or times
};

struct WatchState {
    std::string root;
    std::atomic<bool> started{false};
    std::atomic<int> armed{0};
    std::atomic<FileWatch::Refusal> refusal{FileWatch::Refusal::Nothing};
    // The fuzzer's places for the input of a crash: a directory with a name prefix, and
    // one exact path (resolved; empty when not given).
    std::string artifactDirectory;
    std::string artifactNamePrefix;
    std::string exactArtifactPath;
    // The system files an input may read (where their names lead at start).
    std::vector<std::string> systemFiles;
};

// Never destroyed: files are opened until the very end of the process.
WatchState& State()
{
    static WatchState* state = new WatchState;
    return *state;
}

// Set while this thread judges a path, so that nothing the judging itself does is judged.
thread_local bool t_judging = false;

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kOwnDescriptors = "/proc/self/fd/";

// The absolute form of `path` as the kernel starts from it: from the directory `dirfd`
// names, or the working directory.
std::string Absolute(int dirfd, const char* path)
{
    if (path[0] == '/')
        return path;
    std::string base;
    if (dirfd == AT_FDCWD) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd))
            base = cwd;
    } else {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0)
            base.assign(target, std::size_t(n));
    }
    return (base.empty() ? std::string("/") : base) + "/" + path;
}

// Where the kernel takes `path`: component by component from the root, each link
// replaced by its target (also a link that leads nowhere, through which a file can still
// be created), ".." taken from where the links led. Once a component does not exist the
// rest is taken as written. With `followLast` false a link at the last component stays.
// (Every file operation of an input comes here: it allocates little.)
std::string Resolve(int dirfd, const char* path, bool followLast)
{
    constexpr int kMaxLinks = 40; // as the kernel, which then fails with ELOOP
    std::string pending = Absolute(dirfd, path); // what is left to walk, from `at` on
    // A file opened again through its descriptor: the kernel names it without links.
    if (followLast && StartsWith(pending, kOwnDescriptors) &&
        pending.find_first_not_of("0123456789", kOwnDescriptors.size()) == std::string::npos) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(pending.c_str(), target, sizeof target);
        if (n > 0 && n < ssize_t(sizeof target) && target[0] == '/')
            return std::string(target, std::size_t(n));
    }
    std::size_t at = 0;
    std::string resolved; // "" for the file system's root; no links in it
    // The sandbox root has no links (it was resolved at start): most paths start there.
    const std::string& root = State().root;
    if (!root.empty() && StartsWith(pending, root) && pending[root.size()] == '/') {
        resolved = root;
        at = root.size();
    }
    resolved.reserve(pending.size() + 64);
    bool missing = false;
    int links = 0;
    for (;;) {
        at = pending.find_first_not_of('/', at);
        if (at == std::string::npos)
            break;
        const std::size_t end = std::min(pending.find('/', at), pending.size());
        const std::string_view part = std::string_view(pending).substr(at, end - at);
        at = end;
        if (part == ".")
            continue;
        if (part == "..") {
            resolved.erase(std::min(resolved.size(), resolved.find_last_of('/')));
            continue;
        }
        const bool last = pending.find_first_not_of('/', at) == std::string::npos;
        const std::size_t parent = resolved.size();
        resolved.append("/").append(part);
        if (missing || (last && !followLast))
            continue;
        struct stat st{};
        if (::lstat(resolved.c_str(), &st) != 0) {
            missing = true;
            continue;
        }
        if (!S_ISLNK(st.st_mode) || ++links > kMaxLinks)
            continue;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(resolved.c_str(), target, sizeof target);
        if (n <= 0 || n == ssize_t(sizeof target))
            continue;
        // The link's target takes its place in what is left to walk.
        resolved.resize(target[0] == '/' ? 0 : parent);
        pending = std::string(target, std::size_t(n)) + "/" + pending.substr(at);
        at = 0;
    }
    return resolved.empty() ? "/" : resolved;
}

bool IsInside(const std::string& resolved, const std::string& root)
{
    return resolved == root || (StartsWith(resolved, root) && resolved[root.size()] == '/');
}

// The files outside the sandbox that the platform and the libraries read by themselves
// while an input runs: devices, the system facts (the operating system's name and version,
// the processor, the DNS domain) and zone data. Reading them reveals nothing of the user's.
constexpr const char* kSystemFiles[] = {"/dev/null",        "/dev/urandom",     "/dev/random",
                                        "/etc/os-release",  "/etc/resolv.conf", "/proc/cpuinfo"};
constexpr std::string_view kZoneData = "/usr/share/zoneinfo/";

// The process's own /proc entries, and only its own (/proc/self leads to the process id).
bool IsOwnProcessEntry(const std::string& resolved)
{
    const std::string own = "/proc/" + std::to_string(::getpid());
    return resolved == own || StartsWith(resolved, own + "/");
}

bool IsSystemFileToRead(const std::string& resolved)
{
    for (const std::string& file : State().systemFiles)
        if (resolved == file)
            return true;
    return StartsWith(resolved, kZoneData) || IsOwnProcessEntry(resolved);
}

bool IsArtifact(const std::string& resolved)
{
    const WatchState& state = State();
    if (!state.exactArtifactPath.empty() && resolved == state.exactArtifactPath)
        return true;
    if (state.artifactDirectory.empty())
        return false;
    const std::size_t slash = resolved.find_last_of('/');
    return resolved.substr(0, slash == 0 ? 1 : slash) == state.artifactDirectory &&
           StartsWith(std::string_view(resolved).substr(slash + 1), state.artifactNamePrefix);
}

// The fuzzer's artifact places from the process's command line (libFuzzer's
// "-artifact_prefix=" and "-exact_artifact_path="; the last one given counts).
void ReadArtifactPlaces(WatchState& state)
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string prefix;
    std::string exact;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t end = std::min(line.find('\0', at), line.size());
        const std::string_view argument = std::string_view(line).substr(at, end - at);
        for (const auto& [flag, value] : {std::pair{std::string_view("-artifact_prefix="), &prefix},
                                          std::pair{std::string_view("-exact_artifact_path="), &exact}})
            if (StartsWith(argument, flag))
                *value = argument.substr(flag.size());
        at = end + 1;
    }
    // A relative place lies in the sandbox, where the process works.
    if (!prefix.empty() && prefix[0] == '/') {
        const std::size_t slash = prefix.find_last_of('/');
        state.artifactDirectory = Resolve(AT_FDCWD, prefix.substr(0, slash + 1).c_str(), true);
        state.artifactNamePrefix = prefix.substr(slash + 1);
    }
    if (!exact.empty() && exact[0] == '/')
        state.exactArtifactPath = Resolve(AT_FDCWD, exact.c_str(), false);
}

// Whether the operation may go on: true inside the sandbox and for what is allowed
// outside; a finding otherwise, or false (errno EACCES) when refusing.
bool Allowed(const char* operation, int dirfd, const char* path, Use use, bool followLast)
{
    WatchState& state = State();
    if (state.armed.load(std::memory_order_acquire) == 0 || !state.started.load() || t_judging || !path || !*path)
        return true;
    t_judging = true;
    const std::string resolved = Resolve(dirfd, path, followLast);
    // Listing its own descriptors (/proc/self/fd) is how a target counts what it left open.
    const bool allowed = IsInside(resolved, state.root) || (use == Use::Read && IsSystemFileToRead(resolved)) ||
                         (use == Use::List && IsOwnProcessEntry(resolved)) ||
                         (use == Use::Change && IsArtifact(resolved));
    if (!allowed && !FileWatch::Refuses(use == Use::Change)) {
        std::string what = std::string(operation) + " outside the sandbox: '" + path + "'";
        if (resolved != path)
            what += " (leads to '" + resolved + "')";
        Finding(what);
    }
    t_judging = false;
    if (!allowed)
        errno = EACCES;
    return allowed;
}

// The definition the program would have called without the watch.
template <typename F>
F Next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

Use UseOfOpen(int flags)
{
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) || (flags & O_TMPFILE) == O_TMPFILE)
        return Use::Change;
    return (flags & O_DIRECTORY) ? Use::List : Use::Read;
}

// An open follows a link at the last component unless told not to, or unless it
// creates the file exclusively (which fails on any link there).
bool OpenFollows(int flags)
{
    return !(flags & O_NOFOLLOW) && !((flags & O_CREAT) && (flags & O_EXCL));
}

bool OpenNeedsMode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

Use UseOfStreamMode(const char* mode)
{
    return mode && mode[0] == 'r' && !std::strchr(mode, '+') ? Use::Read : Use::Change;
}

bool FollowsAt(int flags)
{
    return !(flags & AT_SYMLINK_NOFOLLOW);
}

} // namespace

void FileWatch::Start(const std::string& root)
{
    WatchState& state = State();
    state.root = root;
    ReadArtifactPlaces(state);
    for (const char* file : kSystemFiles)
        state.systemFiles.push_back(Resolve(AT_FDCWD, file, true));
    const char* mode = std::getenv("QOR_FUZZ_OUTSIDE");
    if (mode && std::string_view(mode) == "refuse")
        state.refusal = Refusal::Everything;
    state.started = true;
}

void FileWatch::Refuse(Refusal what)
{
    // Never less than asked for from the start.
    if (what > State().refusal.load())
        State().refusal = what;
}

bool FileWatch::Refuses(bool change)
{
    const Refusal refusal = State().refusal.load();
    return refusal == Refusal::Everything || (refusal == Refusal::Reading && !change);
}

void FileWatch::Stop()
{
    State().started = false;
}

FileWatch::Armed::Armed()
{
    State().armed.fetch_add(1, std::memory_order_release);
}

FileWatch::Armed::~Armed()
{
    State().armed.fetch_sub(1, std::memory_order_release);
}

FileWatch::Unjudged::Unjudged() : m_was(t_judging)
{
    t_judging = true;
}

FileWatch::Unjudged::~Unjudged()
{
    t_judging = m_was;
}

bool FileWatch::Inside(const std::string& path)
{
    return IsInside(Resolve(AT_FDCWD, path.c_str(), true), State().root);
}

} // namespace qorfuzz

// Every input, fuzzed or replayed, runs in the sandbox with the watch armed.
extern "C" int __real_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int __wrap_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::Sandbox::Get();
    const qorfuzz::FileWatch::Armed armed;
    return __real_LLVMFuzzerTestOneInput(data, size);
}

using qorfuzz::Allowed;
using qorfuzz::Next;
using qorfuzz::Use;

// A statically linked sanitizer defines the stream and directory functions itself (its
// checks, then the library's); they are reached under these names.
extern "C" FILE* __interceptor_fopen(const char*, const char*) __attribute__((weak));
extern "C" FILE* __interceptor_fopen64(const char*, const char*) __attribute__((weak));
extern "C" FILE* __interceptor_freopen(const char*, const char*, FILE*) __attribute__((weak));
extern "C" FILE* __interceptor_freopen64(const char*, const char*, FILE*) __attribute__((weak));
extern "C" DIR* __interceptor_opendir(const char*) __attribute__((weak));

namespace {

template <typename F>
F NextOr(F intercepted, const char* name)
{
    return intercepted ? intercepted : Next<F>(name);
}

// Every open, whatever form the caller used, is the library's openat (the same call for
// the working directory's AT_FDCWD).
int OpenAt(const char* operation, int dirfd, const char* path, int flags, mode_t mode)
{
    static const auto real = Next<int (*)(int, const char*, int, ...)>("openat");
    if (!Allowed(operation, dirfd, path, qorfuzz::UseOfOpen(flags), qorfuzz::OpenFollows(flags)))
        return -1;
    return real(dirfd, path, flags, mode);
}

} // namespace

#define QORFUZZ_MODE_OF(flags)                                                                                         \
    mode_t mode = 0;                                                                                                   \
    if (qorfuzz::OpenNeedsMode(flags)) {                                                                               \
        va_list arguments;                                                                                             \
        va_start(arguments, flags);                                                                                    \
        mode = mode_t(va_arg(arguments, int));                                                                         \
        va_end(arguments);                                                                                             \
    }

extern "C" {

int open(const char* path, int flags, ...)
{
    QORFUZZ_MODE_OF(flags)
    return OpenAt("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    QORFUZZ_MODE_OF(flags)
    return OpenAt("open", AT_FDCWD, path, flags, mode);
}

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
    return OpenAt("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode)
{
    return OpenAt("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    static const auto real = NextOr(__interceptor_fopen, "fopen");
    return Allowed("fopen", AT_FDCWD, path, qorfuzz::UseOfStreamMode(mode), true) ? real(path, mode) : nullptr;
}

FILE* fopen64(const char* path, const char* mode)
{
    static const auto real = NextOr(__interceptor_fopen64, "fopen64");
    return Allowed("fopen", AT_FDCWD, path, qorfuzz::UseOfStreamMode(mode), true) ? real(path, mode) : nullptr;
}

// A null path reopens the stream's own file in another mode: that file was judged when
// it was opened.
FILE* freopen(const char* path, const char* mode, FILE* stream)
{
    static const auto real = NextOr(__interceptor_freopen, "freopen");
    return Allowed("freopen", AT_FDCWD, path, qorfuzz::UseOfStreamMode(mode), true) ? real(path, mode, stream)
                                                                                      : nullptr;
}

FILE* freopen64(const char* path, const char* mode, FILE* stream)
{
    static const auto real = NextOr(__interceptor_freopen64, "freopen64");
    return Allowed("freopen", AT_FDCWD, path, qorfuzz::UseOfStreamMode(mode), true) ? real(path, mode, stream)
                                                                                      : nullptr;
}

DIR* opendir(const char* path)
{
    static const auto real = NextOr(__interceptor_opendir, "opendir");
    return Allowed("opendir", AT_FDCWD, path, Use::List, true) ? real(path) : nullptr;
}

int rename(const char* from, const char* to) noexcept
{
    static const auto real = Next<int (*)(const char*, const char*)>("rename");
    return Allowed("rename (from)", AT_FDCWD, from, Use::Change, false) &&
                   Allowed("rename (to)", AT_FDCWD, to, Use::Change, false)
               ? real(from, to)
               : -1;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept
{
    static const auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
    return Allowed("renameat (from)", fromDir, from, Use::Change, false) &&
                   Allowed("renameat (to)", toDir, to, Use::Change, false)
               ? real(fromDir, from, toDir, to)
               : -1;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept
{
    static const auto real = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return Allowed("renameat2 (from)", fromDir, from, Use::Change, false) &&
                   Allowed("renameat2 (to)", toDir, to, Use::Change, false)
               ? real(fromDir, from, toDir, to, flags)
               : -1;
}

int unlink(const char* path) noexcept
{
    static const auto real = Next<int (*)(const char*)>("unlink");
    return Allowed("unlink", AT_FDCWD, path, Use::Change, false) ? real(path) : -1;
}

int unlinkat(int dirfd, const char* path, int flags) noexcept
{
    static const auto real = Next<int (*)(int, const char*, int)>("unlinkat");
    return Allowed("unlinkat", dirfd, path, Use::Change, false) ? real(dirfd, path, flags) : -1;
}

int remove(const char* path) noexcept
{
    static const auto real = Next<int (*)(const char*)>("remove");
    return Allowed("remove", AT_FDCWD, path, Use::Change, false) ? real(path) : -1;
}

int rmdir(const char* path) noexcept
{
    static const auto real = Next<int (*)(const char*)>("rmdir");
    return Allowed("rmdir", AT_FDCWD, path, Use::Change, false) ? real(path) : -1;
}

int mkdir(const char* path, mode_t mode) noexcept
{
    static const auto real = Next<int (*)(const char*, mode_t)>("mkdir");
    return Allowed("mkdir", AT_FDCWD, path, Use::Change, false) ? real(path, mode) : -1;
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept
{
    static const auto real = Next<int (*)(int, const char*, mode_t)>("mkdirat");
    return Allowed("mkdirat", dirfd, path, Use::Change, false) ? real(dirfd, path, mode) : -1;
}

// A new hard link gives access to the file it names: both paths are judged. A symbolic
// link's target text is only a text until something opens through it.
int link(const char* from, const char* to) noexcept
{
    static const auto real = Next<int (*)(const char*, const char*)>("link");
    return Allowed("link (from)", AT_FDCWD, from, Use::Change, false) &&
                   Allowed("link (to)", AT_FDCWD, to, Use::Change, false)
               ? real(from, to)
               : -1;
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept
{
    static const auto real = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return Allowed("linkat (from)", fromDir, from, Use::Change, (flags & AT_SYMLINK_FOLLOW) != 0) &&
                   Allowed("linkat (to)", toDir, to, Use::Change, false)
               ? real(fromDir, from, toDir, to, flags)
               : -1;
}

int symlink(const char* target, const char* path) noexcept
{
    static const auto real = Next<int (*)(const char*, const char*)>("symlink");
    return Allowed("symlink", AT_FDCWD, path, Use::Change, false) ? real(target, path) : -1;
}

int symlinkat(const char* target, int dirfd, const char* path) noexcept
{
    static const auto real = Next<int (*)(const char*, int, const char*)>("symlinkat");
    return Allowed("symlinkat", dirfd, path, Use::Change, false) ? real(target, dirfd, path) : -1;
}

int truncate(const char* path, off_t length) noexcept
{
    static const auto real = Next<int (*)(const char*, off_t)>("truncate");
    return Allowed("truncate", AT_FDCWD, path, Use::Change, true) ? real(path, length) : -1;
}

int truncate64(const char* path, off64_t length) noexcept
{
    static const auto real = Next<int (*)(const char*, off64_t)>("truncate64");
    return Allowed("truncate", AT_FDCWD, path, Use::Change, true) ? real(path, length) : -1;
}

int chmod(const char* path, mode_t mode) noexcept
{
    static const auto real = Next<int (*)(const char*, mode_t)>("chmod");
    return Allowed("chmod", AT_FDCWD, path, Use::Change, true) ? real(path, mode) : -1;
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) noexcept
{
    static const auto real = Next<int (*)(int, const char*, mode_t, int)>("fchmodat");
    return Allowed("fchmodat", dirfd, path, Use::Change, qorfuzz::FollowsAt(flags)) ? real(dirfd, path, mode, flags)
                                                                                      : -1;
}

int utime(const char* path, const struct utimbuf* times) noexcept
{
    static const auto real = Next<int (*)(const char*, const struct utimbuf*)>("utime");
    return Allowed("utime", AT_FDCWD, path, Use::Change, true) ? real(path, times) : -1;
}

int utimes(const char* path, const struct timeval times[2]) noexcept
{
    static const auto real = Next<int (*)(const char*, const struct timeval*)>("utimes");
    return Allowed("utimes", AT_FDCWD, path, Use::Change, true) ? real(path, times) : -1;
}

// A null path changes the times of the file `dirfd` holds open: judged when it was opened.
int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) noexcept
{
    static const auto real = Next<int (*)(int, const char*, const struct timespec*, int)>("utimensat");
    return Allowed("utimensat", dirfd, path, Use::Change, qorfuzz::FollowsAt(flags)) ? real(dirfd, path, times, flags)
                                                                                       : -1;
}

} // extern "C"
