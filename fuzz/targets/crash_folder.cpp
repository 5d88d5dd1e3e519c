// A whole crash folder as crashed processes leave it, in the hands of the package manager
// over several runs of "send-crashes": each run settles the previous one, packages new
// crashes, and "uploads" every pending package (zip, Complete, clean-up) as the upload
// client does, short of the network; the next run deletes what was uploaded. Between runs
// the product may add to, write or remove its files.
//
// Input: pieces separated by a line "--next--". A piece whose first line is
//   !run               is a run of "send-crashes";
//   !scan              is a run whose uploads do not happen (its packages stay pending);
//   !grow PATH         appends the rest of the piece to the product's file PATH;
//   !remove PATH       removes the product's file PATH;
// any other piece is a file the product writes: its first line is the path below the dump
// directory (below the log directory when it starts with "logs/"), with "%XX" for any byte
// but "/" (a line feed in a name is "%0A"), and the rest is its content, or "@size N" for N
// bytes ("@ROOT@" in a content names the sandbox). The product's files are dated in the past, a minute apart in the order written.
// An input of fewer than two runs ends with as many runs as make two (the second one
// deletes what the first uploaded).
//
// Broken promises, each a finding: a file the product wrote is deleted while the bytes
// deleted never went up in the zip of an uploaded package; a file the product wrote is
// moved, or gone without the reporter deleting it; a file the product wrote (other than a
// crash manifest, which the reporter completes) is changed; anything outside the dump and
// data directories (the product's logs among them) is deleted. So every dump is either
// packaged and uploaded, or left in place.

#include "Config.h"
#include "CrashPackage.h"
#include "Filesystem.h"
#include "FuzzSupport.h"
#include "Json.h"
#include "PackageManager.h"
#include "Singleton.h"
#include "UploadResult.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TString.h"

#include <QByteArray>

#include <minizip/unzip.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace QorErrorReporting;

namespace {

namespace fs = std::filesystem;

// Bounds that keep one input to a few milliseconds.
constexpr std::size_t kMaxPieces = 64;
constexpr std::size_t kMaxRuns = 4;
constexpr std::size_t kMaxFileBytes = 256 * 1024;
constexpr std::size_t kMaxDepth = 24;
constexpr std::time_t kFirstWriteTime = 1714557600;
const std::string_view kSeparator = "\n--next--\n";
const std::string_view kManifestSuffix = ".manifest";

std::size_t Hash(std::string_view bytes)
{
    return std::hash<std::string_view>()(bytes);
}

// Whether `path` lies in `directory` (not the directory itself).
bool Below(std::string_view path, std::string_view directory)
{
    return path.size() > directory.size() + 1 && path.substr(0, directory.size()) == directory &&
           path[directory.size()] == '/';
}

std::string FileName(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool EndsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::nullopt;
    return bytes;
}

// What the product wrote, and what went up.
class World {
public:
    void Clear()
    {
        m_files.clear();
        m_uploaded.clear();
        m_clock = kFirstWriteTime;
    }

    // Writes (or appends to) one of the product's files; false when the file system
    // refuses the path (a name too long, a file where a folder should be, ...).
    bool Write(const std::string& path, std::string_view bytes, bool append)
    {
        const auto found = m_files.find(path);
        if (append && found == m_files.end())
            return false;
        std::error_code error;
        fs::create_directories(fs::path(path).parent_path(), error);
        if (error || fs::is_directory(fs::symlink_status(path, error)))
            return false;
        {
            std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
            if (!out.write(bytes.data(), std::streamsize(bytes.size())))
                return false;
        }
        m_clock += 60;
        const timespec times[2] = {{m_clock, 0}, {m_clock, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        if (append)
            found->second += bytes;
        else
            m_files[path] = std::string(bytes);
        return true;
    }

    void Remove(const std::string& path)
    {
        if (m_files.erase(path)) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }

    // Every entry of the zip of a package that has just been uploaded.
    void Uploaded(const TPath& zip)
    {
        unzFile archive = unzOpen64(zip.NativeBytes().c_str());
        if (!archive)
            qorfuzz::Finding("the zip of an uploaded package cannot be opened: '" + zip.NativeBytes() + "'");
        for (int at = unzGoToFirstFile(archive); at == UNZ_OK; at = unzGoToNextFile(archive)) {
            unz_file_info64 info{};
            char name[4096];
            if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
                unzOpenCurrentFile(archive) != UNZ_OK)
                qorfuzz::Finding("an entry of the zip '" + zip.NativeBytes() + "' cannot be read");
            std::string bytes;
            char buffer[65536];
            for (int n; (n = unzReadCurrentFile(archive, buffer, sizeof buffer)) > 0;)
                bytes.append(buffer, std::size_t(n));
            if (unzCloseCurrentFile(archive) != UNZ_OK)
                qorfuzz::Finding("an entry of the zip '" + zip.NativeBytes() + "' does not check out");
            m_uploaded.emplace(FileName(name), Hash(bytes));
        }
        unzClose(archive);
    }

    // Called before the reporter deletes `path`.
    void Deleting(const std::string& path) const
    {
        const qorfuzz::Sandbox& sandbox = qorfuzz::Sandbox::Get();
        if (!Below(path, sandbox.Dumps()) && !Below(path, sandbox.Data()))
            qorfuzz::Finding("'" + path + "' is deleted, outside the dump and data directories");
        if (!m_files.count(path))
            return;
        const std::optional<std::string> bytes = ReadWhole(path);
        // A zip names each entry in UTF-8: a name's bytes that are no UTF-8 show escaped there.
        const std::string entry = TString::fromStdString(FileName(path)).BytesShown().toStdString();
        if (bytes && !m_uploaded.count({entry, Hash(*bytes)}))
            qorfuzz::Finding("the product's file '" + path + "' (" + std::to_string(bytes->size()) +
                             " bytes) is deleted, but these bytes were never uploaded");
    }
    void Deleted(const std::string& path)
    {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(path, error)))
            m_files.erase(path);
    }

    void Moving(const std::string& path) const
    {
        if (m_files.count(path))
            qorfuzz::Finding("the product's file '" + path + "' is moved");
    }

    // After a run: every file of the product is where it was, as it was written.
    void Check() const
    {
        for (const auto& [path, bytes] : m_files) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0)
                qorfuzz::Finding("the product's file '" + path + "' is gone, and the reporter did not delete it");
            if (EndsWith(path, kManifestSuffix))
                continue; // the reporter completes a crash's manifest
            const std::optional<std::string> now = ReadWhole(path);
            if (now && *now != bytes)
                qorfuzz::Finding("the product's file '" + path + "' was changed");
        }
    }

private:
    std::map<std::string, std::string> m_files;
    std::set<std::pair<std::string, std::size_t>> m_uploaded;
    std::time_t m_clock = kFirstWriteTime;
};

World& TheWorld()
{
    static World* world = new World;
    return *world;
}

// The sandbox's file system, watched: what the reporter deletes or moves is checked first.
class WatchingFilesystem final : public Filesystem {
public:
    explicit WatchingFilesystem(Filesystem* inner) : m_inner(inner) {}

    bool FileExists(const TPath& path) override { return m_inner->FileExists(path); }
    std::uint64_t FileSize(const TPath& path) override { return m_inner->FileSize(path); }
    DateTime LastWriteTime(const TPath& path) override { return m_inner->LastWriteTime(path); }
    TString LoadTextFile(const TPath& path) override { return m_inner->LoadTextFile(path); }
    std::vector<char> ReadFile(const TPath& path, std::uint64_t length, std::uint64_t offset) override
    {
        return m_inner->ReadFile(path, length, offset);
    }
    void RenamePath(const TPath& from, const TPath& to) override
    {
        TheWorld().Moving(Normal(from));
        m_inner->RenamePath(from, to);
    }
    bool CopyFile(const TPath& from, const TPath& to) override { return m_inner->CopyFile(from, to); }
    std::shared_ptr<std::ofstream> GetFileOutStream(const TPath& path) override
    {
        return m_inner->GetFileOutStream(path);
    }
    void SyncFile(const TPath& path) override { m_inner->SyncFile(path); }
    bool DirectoryExists(const TPath& path) override { return m_inner->DirectoryExists(path); }
    bool CreateDirectory(const TPath& path) override { return m_inner->CreateDirectory(path); }
    std::set<TPath> ListFiles(const TPath& directory, const std::vector<TString>& extensions, bool ignoreCase) override
    {
        return m_inner->ListFiles(directory, extensions, ignoreCase);
    }
    std::vector<TPath> TemporaryFilesLeftBeside(const TPath& file) override
    {
        return m_inner->TemporaryFilesLeftBeside(file);
    }
    std::vector<TPath> ListFilesStartingWith(const TPath& directory, const std::vector<TString>& prefixes) override
    {
        return m_inner->ListFilesStartingWith(directory, prefixes);
    }
    std::set<TPath> ListFilesRecursively(const TPath& directory, const std::vector<TString>& extensions,
                                         bool ignoreCase, bool stopOnError, bool followSymlinks) override
    {
        return m_inner->ListFilesRecursively(directory, extensions, ignoreCase, stopOnError, followSymlinks);
    }
    bool ZipFiles(const TPath& archive, const std::set<TPath>& files, std::map<TPath, FileStamp>* taken) override
    {
        return m_inner->ZipFiles(archive, files, taken);
    }
    FileVersion HoldsVersion(const TPath& path, const FileStamp& stamp) override
    {
        return m_inner->HoldsVersion(path, stamp);
    }
    std::uint32_t Crc32Of(const TPath& path) override
    {
        return m_inner->Crc32Of(path);
    }
    bool RemovePath(const TPath& path) override
    {
        const std::string bytes = Normal(path);
        TheWorld().Deleting(bytes);
        const bool removed = m_inner->RemovePath(path);
        TheWorld().Deleted(bytes);
        return removed;
    }

private:
    // The path as the product's files are named: absolute (the process works in the
    // sandbox root), without "." and ".." steps or doubled separators.
    static std::string Normal(const TPath& path)
    {
        return (fs::path(qorfuzz::Sandbox::Get().Root()) / path.NativeBytes()).lexically_normal().string();
    }

    Filesystem* m_inner;
};

// The full path of a product's file named in an input: below the dump directory, or the
// log directory for "logs/..."; never outside them.
std::optional<std::string> ProductPath(std::string_view named)
{
    // "%XX" decoded; any other character as it is.
    const std::string decoded =
        QByteArray::fromPercentEncoding(QByteArray(named.data(), qsizetype(named.size()))).toStdString();
    if (decoded.find('\0') != std::string::npos)
        return std::nullopt;
    std::vector<std::string> parts;
    for (std::string_view part : qorfuzz::Split(decoded, "/"))
        if (!part.empty() && part != "." && part != "..")
            parts.emplace_back(part);
    const qorfuzz::Sandbox& sandbox = qorfuzz::Sandbox::Get();
    std::string path = sandbox.Dumps();
    if (!parts.empty() && (parts.front() == "logs" || parts.front() == "dumps")) {
        path = parts.front() == "logs" ? sandbox.Logs() : sandbox.Dumps();
        parts.erase(parts.begin());
    }
    if (parts.empty() || parts.size() > kMaxDepth)
        return std::nullopt;
    for (const std::string& part : parts)
        path += "/" + part;
    return path;
}

// A file's content: the bytes as given, or "@size N" for N bytes.
std::string Content(std::string_view body)
{
    static constexpr std::string_view kSize = "@size ";
    if (body.substr(0, kSize.size()) != kSize)
        return qorfuzz::WithRoot(body.substr(0, kMaxFileBytes));
    std::size_t size = 0;
    for (char c : body.substr(kSize.size())) {
        if (c < '0' || c > '9')
            break;
        size = std::min(size * 10 + std::size_t(c - '0'), kMaxFileBytes);
    }
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + (i >> 8)) & 0xff);
    return bytes;
}

// One package as the upload client sends it, the network left out. A failed attempt is
// retried without a result of its own: counted, it would let the package be given up
// and its files deleted on purpose, which this target does not check.
void Upload(PackageManager& manager, CrashPackage& package)
{
    try {
        package.SetUploadStatus(UploadStatus::Started);
        if (!package.IsZipped())
            manager.ZipPackage(package);
        TheWorld().Uploaded(package.GetDataFilePath(PackageDataFile::ZippedPackageFile));
        package.AddUploadResult(UploadResult(DateTime::GetLocalTime(), UploadResultCode::Success, u"Upload successful"));
        package.SetUploadStatus(UploadStatus::Complete);
        manager.CleanupPackage(package);
        return;
    } catch (const QorvaneException&) {
    } catch (const Json::TypeError&) {
    }
    try {
        package.SetUploadStatus(UploadStatus::PendingRetry);
    } catch (const QorvaneException&) {
    }
}

// One run of "send-crashes". A run that fails as a whole (the reporter's exit status
// tells) is no finding here; what it did to the files is.
void Run(bool upload)
{
    const Config* config = Config::GetInstance();
    try {
        PackageManager manager(config->CrashDumpDirectories(), config->DataDirectory());
        // Packages of full dumps not allowed are given up, their files deleted, on purpose.
        manager.SetUploadFullDumps(true);
        for (const std::shared_ptr<CrashPackage>& package : manager.GetPackagesPendingUpload())
            if (upload)
                Upload(manager, *package);
    } catch (const QorvaneException&) {
    } catch (const Json::TypeError&) {
    }
    TheWorld().Check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qorfuzz::Sandbox::Get();
    static WatchingFilesystem watching(Filesystem::GetInstance());
    Singleton<Filesystem>::SetTestInstance(&watching);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::Sandbox::Get().Reset();
    World& world = TheWorld();
    world.Clear();

    std::size_t runs = 0;
    std::vector<std::string_view> pieces = qorfuzz::Split(qorfuzz::AsText(data, size), kSeparator);
    if (pieces.size() > kMaxPieces)
        pieces.resize(kMaxPieces);
    for (std::string_view piece : pieces) {
        const std::size_t lineEnd = std::min(piece.find('\n'), piece.size());
        const std::string_view head = piece.substr(0, lineEnd);
        const std::string_view body = piece.substr(std::min(lineEnd + 1, piece.size()));
        if (head == "!run" || head == "!scan") {
            if (runs++ < kMaxRuns)
                Run(head == "!run");
        } else if (head.substr(0, 6) == "!grow ") {
            if (const auto path = ProductPath(head.substr(6)))
                world.Write(*path, Content(body), true);
        } else if (head.substr(0, 8) == "!remove ") {
            if (const auto path = ProductPath(head.substr(8)))
                world.Remove(*path);
        } else if (head.substr(0, 1) != "!") {
            if (const auto path = ProductPath(head))
                world.Write(*path, Content(body), false);
        }
    }
    for (; runs < 2; ++runs)
        Run(true);
    return 0;
}
