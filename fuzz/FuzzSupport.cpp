#include "FuzzSupport.h"

#include "Config.h"
#include "FileWatch.h"
#include "Filesystem.h"
#include "Logger.h"
#include "Singleton.h"
#include "qorsys/QorvaneException.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <unistd.h>

namespace qorfuzz {

namespace fs = std::filesystem;
using QorErrorReporting::Filesystem;

namespace {

// The reporter's file-system facade, kept inside the sandbox, also where it only asks
// about a file (the file watch sees what is opened or changed). A path outside it, judged
// as the watch judges, is a finding (an input made the reporter reach for a file it was
// never given), or, where the watch refuses, fails as a missing file.
class SandboxFilesystem final : public Filesystem {
public:
    bool FileExists(const TPath& path) override { return Inside(path, "FileExists") && Filesystem::FileExists(path); }
    std::uint64_t FileSize(const TPath& path) override { return Check(path, "FileSize"), Filesystem::FileSize(path); }
    DateTime LastWriteTime(const TPath& path) override
    {
        return Check(path, "LastWriteTime"), Filesystem::LastWriteTime(path);
    }
    TString LoadTextFile(const TPath& path) override { return Check(path, "LoadTextFile"), Filesystem::LoadTextFile(path); }
    std::vector<char> ReadFile(const TPath& path, std::uint64_t length, std::uint64_t offset) override
    {
        return Check(path, "ReadFile"), Filesystem::ReadFile(path, length, offset);
    }
    void RenamePath(const TPath& from, const TPath& to) override
    {
        Check(from, "RenamePath (from)", kChange | kOnLink);
        Check(to, "RenamePath (to)", kChange | kOnLink);
        Filesystem::RenamePath(from, to);
    }
    bool CopyFile(const TPath& from, const TPath& to) override
    {
        Check(from, "CopyFile (from)");
        Check(to, "CopyFile (to)", kChange);
        return Filesystem::CopyFile(from, to);
    }
    std::shared_ptr<std::ofstream> GetFileOutStream(const TPath& path) override
    {
        return Check(path, "GetFileOutStream", kChange), Filesystem::GetFileOutStream(path);
    }
    void SyncFile(const TPath& path) override { Check(path, "SyncFile", kChange), Filesystem::SyncFile(path); }
    bool DirectoryExists(const TPath& path) override
    {
        return Inside(path, "DirectoryExists") && Filesystem::DirectoryExists(path);
    }
    bool CreateDirectory(const TPath& path) override
    {
        return Inside(path, "CreateDirectory", kChange) && Filesystem::CreateDirectory(path);
    }
    std::set<TPath> ListFiles(const TPath& directory, const std::vector<TString>& extensions, bool ignoreCase) override
    {
        return Check(directory, "ListFiles"), Filesystem::ListFiles(directory, extensions, ignoreCase);
    }
    std::set<TPath> ListFilesRecursively(const TPath& directory, const std::vector<TString>& extensions,
                                         bool ignoreCase, bool stopOnError, bool followSymlinks) override
    {
        Check(directory, "ListFilesRecursively");
        return Filesystem::ListFilesRecursively(directory, extensions, ignoreCase, stopOnError, followSymlinks);
    }
    bool ZipFiles(const TPath& archive, const std::set<TPath>& files) override
    {
        Check(archive, "ZipFiles (archive)", kChange);
        for (const TPath& file : files)
            Check(file, "ZipFiles (entry)");
        return Filesystem::ZipFiles(archive, files);
    }
    bool RemovePath(const TPath& path) override
    {
        return Inside(path, "RemovePath", kChange | kOnLink) && Filesystem::RemovePath(path);
    }

private:
    // What an operation does: it creates, changes or removes (else it only reads), and
    // it acts on a link itself (else on what a link names).
    static constexpr int kChange = 1;
    static constexpr int kOnLink = 2;

    // False (where refused) for a path outside the root; a finding otherwise.
    static bool Inside(const TPath& path, const char* operation, int does = 0)
    {
        const std::string native = path.NativeBytes();
        if (FileWatch::Inside(native, !(does & kOnLink)))
            return true;
        if (!FileWatch::Refuses(does & kChange))
            Finding(std::string(operation) + " outside the configured directories: '" + native + "'");
        return false;
    }
    static void Check(const TPath& path, const char* operation, int does = 0)
    {
        if (!Inside(path, operation, does))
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

void Sandbox::Reset()
{
    for (const auto& entry : fs::directory_iterator(m_root)) {
        const std::string name = entry.path().filename().string();
        if (name != "home" && name != "qorcrashreporter.yml" && name != kMarker)
            fs::remove_all(entry.path());
    }
    for (const std::string& dir : {Dumps(), Logs(), Data()})
        fs::create_directory(dir);
}

std::string Sandbox::Write(const std::string& relative, std::string_view bytes) const
{
    const fs::path path = fs::path(m_root) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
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

void Finding(const std::string& what)
{
    // What happens from here on (the fuzzer keeping the input) is not the input's doing.
    FileWatch::Stop();
    std::fprintf(stderr, "==qorfuzz== FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace qorfuzz
