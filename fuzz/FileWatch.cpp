// The judging of FileWatch.h: where a path leads, and whether an operation there may go
// on. The watched calls themselves are in WatchedCalls.cpp (the C library's functions)
// and WatchedSystemCalls.cpp (raw system calls).

#include "FileWatch.h"

#include "FileWatchJudge.h"
#include "FuzzSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorfuzz {

namespace {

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

// Whether `path` is `directory` or lies below it.
bool IsInside(std::string_view path, std::string_view directory)
{
    return StartsWith(path, directory) && (path.size() == directory.size() || path[directory.size()] == '/');
}

constexpr std::string_view kOwnDescriptors = "/proc/self/fd/";

// Room for a path on its way to being resolved: what the kernel takes in one call, with
// the directory it starts from in front. A path that does not fit is judged as outside.
using PathText = FixedText<2 * PATH_MAX>;

// The target of the link at `path` into `target`; its length, or 0 when there is none
// (or it does not fit).
std::size_t LinkTarget(const char* path, char (&target)[PATH_MAX])
{
    const long n = SystemCall(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(target),
                              sizeof target);
    return n > 0 && n < long(sizeof target) ? std::size_t(n) : 0;
}

// The absolute form of `path` as the kernel starts from it: from the directory `dirfd`
// names, or the working directory.
void Absolute(int dirfd, const char* path, PathText& absolute)
{
    absolute.Truncate(0);
    if (path[0] != '/') {
        char base[PATH_MAX];
        std::size_t size = 0;
        if (dirfd == AT_FDCWD) {
            // The kernel's length counts the closing null byte; an unreachable directory
            // does not start with "/".
            const long n = SystemCall(SYS_getcwd, reinterpret_cast<long>(base), sizeof base);
            size = n > 1 && base[0] == '/' ? std::size_t(n - 1) : 0;
        } else {
            FixedText<64> link(kOwnDescriptors);
            link.AppendNumber(dirfd);
            size = LinkTarget(link.CString(), base);
        }
        absolute.Append(size ? std::string_view(base, size) : std::string_view("/")).Append("/");
    }
    absolute.Append(path);
}

// Where the kernel takes `path`, into `resolved`: component by component from the root,
// each link replaced by its target (also a link that leads nowhere, through which a file
// can still be created), ".." taken from where the links led. Once a component does not
// exist the rest is taken as written. With `followLast` false a link at the last
// component stays. False when a path on the way does not fit.
bool Resolve(int dirfd, const char* path, bool followLast, PathText& resolved)
{
    constexpr int kMaxLinks = 40; // as the kernel, which then fails with ELOOP
    PathText pending;             // what is left to walk, from `at` on
    Absolute(dirfd, path, pending);
    if (pending.Cut())
        return false;
    resolved.Truncate(0); // "" for the file system's root; no links in it
    char target[PATH_MAX];
    // A file opened again through its descriptor: the kernel names it without links.
    if (followLast && StartsWith(pending.View(), kOwnDescriptors) &&
        pending.View().find_first_not_of("0123456789", kOwnDescriptors.size()) == std::string_view::npos) {
        const std::size_t n = LinkTarget(pending.CString(), target);
        if (n > 0 && target[0] == '/') {
            resolved.Append(std::string_view(target, n));
            return true;
        }
    }
    std::size_t at = 0;
    // The sandbox root has no links (it was resolved at start): most paths start there.
    const std::string& root = State().root;
    if (!root.empty() && IsInside(pending.View(), root)) {
        resolved.Append(root);
        at = root.size();
    }
    bool missing = false;
    int links = 0;
    for (;;) {
        const std::string_view rest = pending.View();
        at = rest.find_first_not_of('/', at);
        if (at == std::string_view::npos)
            break;
        const std::size_t end = std::min(rest.find('/', at), rest.size());
        const std::string_view part = rest.substr(at, end - at);
        at = end;
        if (part == ".")
            continue;
        if (part == "..") {
            resolved.Truncate(std::min(resolved.Size(), resolved.View().find_last_of('/')));
            continue;
        }
        const bool last = rest.find_first_not_of('/', at) == std::string_view::npos;
        const std::size_t parent = resolved.Size();
        resolved.Append("/").Append(part);
        if (resolved.Cut())
            return false;
        if (missing || (last && !followLast))
            continue;
        struct stat st{};
        if (SystemCall(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(resolved.CString()), reinterpret_cast<long>(&st),
                       AT_SYMLINK_NOFOLLOW) != 0) {
            missing = true;
            continue;
        }
        if (!S_ISLNK(st.st_mode) || ++links > kMaxLinks)
            continue;
        const std::size_t n = LinkTarget(resolved.CString(), target);
        if (n == 0)
            continue;
        // The link's target takes its place in what is left to walk.
        resolved.Truncate(target[0] == '/' ? 0 : parent);
        target[n] = '/';
        pending.ReplaceFront(at, std::string_view(target, n + 1));
        if (pending.Cut())
            return false;
        at = 0;
    }
    if (resolved.Size() == 0)
        resolved.Append("/");
    return true;
}

// The files outside the sandbox that the platform and the libraries read by themselves
// while an input runs: devices, the system facts (the operating system's name and version,
// the processor, the DNS domain) and zone data. Reading them reveals nothing of the user's.
constexpr const char* kSystemFiles[] = {"/dev/null",        "/dev/urandom",     "/dev/random",
                                        "/etc/os-release",  "/etc/resolv.conf", "/proc/cpuinfo"};
constexpr std::string_view kZoneData = "/usr/share/zoneinfo/";

// The process's own /proc entries, and only its own (/proc/self leads to the process id).
bool IsOwnProcessEntry(std::string_view resolved)
{
    FixedText<32> own("/proc/");
    own.AppendNumber(::getpid());
    return IsInside(resolved, own.View());
}

bool IsSystemFileToRead(std::string_view resolved)
{
    for (const std::string& file : State().systemFiles)
        if (resolved == file)
            return true;
    return StartsWith(resolved, kZoneData) || IsOwnProcessEntry(resolved);
}

// A directory on the way to the sandbox root ("/" included): a check that nobody else can
// replace what lies inside asks about each, as resolving a path does.
bool IsOnTheWayToRoot(std::string_view resolved)
{
    const std::string& root = State().root;
    return resolved == "/" || (resolved.size() < root.size() && IsInside(root, resolved));
}

bool IsArtifact(std::string_view resolved)
{
    const WatchState& state = State();
    if (!state.exactArtifactPath.empty() && resolved == state.exactArtifactPath)
        return true;
    if (state.artifactDirectory.empty())
        return false;
    const std::size_t slash = resolved.find_last_of('/');
    return slash != std::string_view::npos && resolved.substr(0, slash == 0 ? 1 : slash) == state.artifactDirectory &&
           StartsWith(resolved.substr(slash + 1), state.artifactNamePrefix);
}

// Where `path` leads, for what is set up at start.
std::string Resolved(const char* path, bool followLast)
{
    PathText resolved;
    return Resolve(AT_FDCWD, path, followLast, resolved) ? std::string(resolved.View()) : std::string();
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
        state.artifactDirectory = Resolved(prefix.substr(0, slash + 1).c_str(), true);
        state.artifactNamePrefix = prefix.substr(slash + 1);
    }
    if (!exact.empty() && exact[0] == '/')
        state.exactArtifactPath = Resolved(exact.c_str(), false);
}

// A finding: `operation` on `path` outside the sandbox, where it leads (empty: to a path
// too long to follow).
[[noreturn]] __attribute__((noinline)) void ReportOutside(const char* operation, const char* path,
                                                         std::string_view where)
{
    FixedText<3 * PATH_MAX> what(operation);
    what.Append(" outside the sandbox: '").Append(path).Append("'");
    if (where.empty())
        what.Append(" (leads to a path too long to follow)");
    else if (where != path)
        what.Append(" (leads to '").Append(where).Append("')");
    Finding(what.View());
}

} // namespace

bool Judges()
{
    const WatchState& state = State();
    return state.armed.load(std::memory_order_acquire) != 0 && state.started.load() && !t_judging;
}

bool Allowed(const char* operation, int dirfd, const char* path, Use use, bool followLast)
{
    const WatchState& state = State();
    if (!Judges() || !path || !*path)
        return true;
    t_judging = true;
    PathText resolved;
    const bool whole = Resolve(dirfd, path, followLast, resolved);
    const std::string_view where = resolved.View();
    // Listing its own descriptors (/proc/self/fd) is how a target counts what it left open.
    const bool allowed = whole && (IsInside(where, state.root) ||
                                   ((use == Use::Read || use == Use::Ask) && IsSystemFileToRead(where)) ||
                                   (use == Use::Ask && IsOnTheWayToRoot(where)) ||
                                   (use == Use::List && IsOwnProcessEntry(where)) ||
                                   (use == Use::Change && IsArtifact(where)));
    if (!allowed && !FileWatch::Refuses(use == Use::Change))
        ReportOutside(operation, path, whole ? where : std::string_view());
    t_judging = false;
    if (!allowed)
        errno = EACCES;
    return allowed;
}

void FileWatch::Start(const std::string& root)
{
    WatchState& state = State();
    state.root = root;
    ReadArtifactPlaces(state);
    for (const char* file : kSystemFiles)
        state.systemFiles.push_back(Resolved(file, true));
    const char* mode = std::getenv("QOR_FUZZ_OUTSIDE");
    if (mode && std::string_view(mode) == "refuse")
        state.refusal = Refusal::Everything;
    TrapRawSystemCalls();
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
    PathText resolved;
    return Resolve(AT_FDCWD, path.c_str(), true, resolved) && IsInside(resolved.View(), State().root);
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

