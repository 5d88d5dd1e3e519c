#include "FuzzSupport.h"

#include "Config.h"
#include "FileWatch.h"
#include "Filesystem.h"
#include "Logger.h"
#include "Singleton.h"
#include "qorsys/QorvaneException.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qorfuzz {

namespace fs = std::filesystem;
using QorErrorReporting::Filesystem;

namespace {

// The reporter's file-system facade, kept inside the sandbox where it only asks about a
// file: what it opens, lists or changes the file watch sees. A path outside, judged as
// the watch judges, is a finding (an input made the reporter reach for a file it was
// never given), or, where the watch refuses reading, a missing file.
class SandboxFilesystem final : public Filesystem {
public:
    bool FileExists(const TPath& path) override { return Inside(path, "FileExists") && Filesystem::FileExists(path); }
    std::uint64_t FileSize(const TPath& path) override { return Check(path, "FileSize"), Filesystem::FileSize(path); }
    DateTime LastWriteTime(const TPath& path) override
    {
        return Check(path, "LastWriteTime"), Filesystem::LastWriteTime(path);
    }
    bool DirectoryExists(const TPath& path) override
    {
        return Inside(path, "DirectoryExists") && Filesystem::DirectoryExists(path);
    }

private:
    static bool Inside(const TPath& path, const char* operation)
    {
        const std::string native = path.NativeBytes();
        if (FileWatch::Inside(native))
            return true;
        if (!FileWatch::Refuses(false))
            Finding(std::string(operation) + " outside the configured directories: '" + native + "'");
        return false;
    }
    static void Check(const TPath& path, const char* operation)
    {
        if (!Inside(path, operation))
            throw TPath::Exception(TString(u"TFilesystem: '") + path.NativeString() +
                                   TString(u"' lies outside the fuzz sandbox"));
    }
};

// Marks a directory as a sandbox, which Reset may empty.
constexpr const char* kMarker = ".qorfuzz-sandbox";

void RemoveRoot()
{
    std::error_code ignored;
    fs::remove_all(Sandbox::Get().Root(), ignored);
}

} // namespace

Sandbox& Sandbox::Get()
{
    static Sandbox* sandbox = new Sandbox();
    return *sandbox;
}

Sandbox::Sandbox()
{
    // A fixed root (QOR_FUZZ_ROOT) keeps the paths that a fuzzer learns from one run
    // inside the sandbox of the next; otherwise a new directory each time.
    if (const char* fixed = std::getenv("QOR_FUZZ_ROOT"); fixed && *fixed) {
        // Only a directory that is new, empty or a sandbox already is ever emptied (Reset).
        fs::create_directories(fixed);
        if (!fs::is_empty(fixed) && !fs::exists(fs::path(fixed) / kMarker))
            Finding(std::string("QOR_FUZZ_ROOT names a directory that is no fuzz sandbox: ") + fixed);
        m_root = fs::canonical(fixed).string();
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qorfuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            Finding("cannot make the fuzz sandbox under " + pattern);
        m_root = fs::canonical(pattern).string();
    }
    std::ofstream(fs::path(m_root) / kMarker).close();
    // A fixed root may be shared with the fuzzer's own processes (-fork), which keep
    // their files under TMPDIR: whoever set it removes it.
    if (!std::getenv("QOR_FUZZ_ROOT"))
        std::atexit(RemoveRoot);

    const std::string home = m_root + "/home";
    for (const char* dir : {"/home", "/home/.config", "/home/.local/state", "/home/.local/share", "/home/.cache",
                            "/home/run", "/home/tmp"})
        fs::create_directories(m_root + dir);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", (home + "/tmp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    if (::chdir(m_root.c_str()) != 0)
        Finding("cannot enter the fuzz sandbox " + m_root);
    Reset();

    FileWatch::Start(m_root);
    // QOR_FUZZ_LOG=1 shows the reporter's log on standard output, for looking into one input.
    QorErrorReporting::Logger::MuteLogging(!std::getenv("QOR_FUZZ_LOG"));
    QorErrorReporting::Singleton<Filesystem>::SetTestInstance(new SandboxFilesystem);

    Write("qorcrashreporter.yml", "servercrashupload.data.dir: " + Data() + "\nservercrashupload.log.dir: " + Logs() +
                                      "\nservercrashupload.dump.dirs: " + Dumps() + "\n");
    static QorErrorReporting::Config config;
    config.Initialize(TPath(ConfigFile()));
    QorErrorReporting::Singleton<QorErrorReporting::Config>::SetTestInstance(&config);
}

void Sandbox::RefuseReadingOutside()
{
    FileWatch::Refuse(FileWatch::Refusal::Reading);
}

namespace {

// Removes what the directory open as `fd` holds, but the names `keep` and, emptied, the
// names `empty`. Read with a buffer on the stack and removed by name: every input does
// this, and the standard library's listing costs an allocation of its own per directory.
// Links are removed, never followed.
void EmptyDirectory(int fd, const std::set<std::string_view>& keep = {},
                    const std::set<std::string_view>& empty = {})
{
    alignas(dirent64) char buffer[16 * 1024];
    // Removing while listing may hide names from the listing: again until nothing went.
    for (bool removed = true; removed;) {
        removed = false;
        ::lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = ::getdents64(fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                const std::string_view name = entry->d_name;
                if (name == "." || name == ".." || keep.count(name))
                    continue;
                bool directory = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st{};
                    directory = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                }
                if (directory) {
                    const int inner = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (inner >= 0) {
                        EmptyDirectory(inner);
                        ::close(inner);
                    }
                    if (empty.count(name))
                        continue;
                }
                removed = ::unlinkat(fd, entry->d_name, directory ? AT_REMOVEDIR : 0) == 0 || removed;
            }
        }
    }
}

} // namespace

void Sandbox::Reset()
{
    const FileWatch::Unjudged own;
    const int root = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        Finding("cannot open the fuzz sandbox " + m_root);
    // The configured directories are emptied, not made again (every input needs them);
    // one that an input turned into a link or a file goes.
    EmptyDirectory(root, {"home", "qorcrashreporter.yml", kMarker}, {"dumps", "logs", "data"});
    ::close(root);
    for (const std::string& dir : {Dumps(), Logs(), Data()})
        ::mkdir(dir.c_str(), 0700);
}

std::string Sandbox::Write(const std::string& relative, std::string_view bytes) const
{
    // Unjudged, for a name the target chose: one that could leave the root is its fault.
    const fs::path name(relative);
    if (name.is_absolute() || std::find(name.begin(), name.end(), "..") != name.end())
        Finding("an input file named to lie outside the sandbox: " + relative);
    const FileWatch::Unjudged own;
    const fs::path path = fs::path(m_root) / relative;
    const auto open = [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); };
    int fd = open();
    if (fd < 0 && errno == ENOENT) {
        fs::create_directories(path.parent_path());
        fd = open();
    }
    for (std::size_t at = 0; fd >= 0 && at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) {
            ::close(fd);
            fd = -1;
        } else {
            at += std::size_t(n);
        }
    }
    if (fd < 0 || ::close(fd) != 0)
        Finding("cannot write the input file " + path.string());
    return path.string();
}

std::string WithRoot(std::string_view text)
{
    static constexpr std::string_view kRootMark = "@ROOT@";
    const std::string& root = Sandbox::Get().Root();
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(kRootMark, at);
        result.append(text.substr(at, found - at));
        if (found == std::string_view::npos)
            return result;
        result += root;
        at = found + kRootMark.size();
    }
}

std::vector<std::string_view> Split(std::string_view data, std::string_view separator)
{
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t found = data.find(separator, at);
        pieces.push_back(data.substr(at, found - at));
        if (found == std::string_view::npos)
            return pieces;
        at = found + separator.size();
    }
}

void Finding(std::string_view what)
{
    // What happens from here on (the fuzzer keeping the input) is not the input's doing.
    FileWatch::Stop();
    constexpr std::string_view kMark = "==qorfuzz== FINDING: ";
    iovec parts[] = {{const_cast<char*>(kMark.data()), kMark.size()},
                     {const_cast<char*>(what.data()), what.size()},
                     {const_cast<char*>("\n"), 1}};
    // One line, written whole (standard error is not buffered).
    for (iovec* part = parts; part != std::end(parts);) {
        const ssize_t n = ::writev(STDERR_FILENO, part, int(std::end(parts) - part));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::size_t written = std::size_t(n);
        for (; part != std::end(parts) && written >= part->iov_len; ++part)
            written -= part->iov_len;
        if (part != std::end(parts)) {
            part->iov_base = static_cast<char*>(part->iov_base) + written;
            part->iov_len -= written;
        }
    }
    std::abort();
}

} // namespace qorfuzz
