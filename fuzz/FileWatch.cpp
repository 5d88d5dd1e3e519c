// The judging of FileWatch.h: where a path leads, and whether an operation there may go
// on. The watched calls themselves are in WatchedCalls.cpp (the C library's functions)
// and WatchedSystemCalls.cpp (raw system calls).

#include "FileWatch.h"

#include "FileWatchJudge.h"
#include "FuzzSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// A directory on the way to the sandbox root ("/" included): a check that nobody else can
// replace what lies inside asks about each, as resolving a path does.
bool IsOnTheWayToRoot(const std::string& resolved)
{
    const std::string& root = State().root;
    return resolved == "/" || (StartsWith(root, resolved) && root[resolved.size()] == '/');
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

} // namespace

bool Judges()
{
    const WatchState& state = State();
    return state.armed.load(std::memory_order_acquire) != 0 && state.started.load() && !t_judging;
}

bool Allowed(const char* operation, int dirfd, const char* path, Use use, bool followLast)
{
    WatchState& state = State();
    if (!Judges() || !path || !*path)
        return true;
    t_judging = true;
    const std::string resolved = Resolve(dirfd, path, followLast);
    // Listing its own descriptors (/proc/self/fd) is how a target counts what it left open.
    const bool allowed = IsInside(resolved, state.root) ||
                         ((use == Use::Read || use == Use::Ask) && IsSystemFileToRead(resolved)) ||
                         (use == Use::Ask && IsOnTheWayToRoot(resolved)) ||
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

