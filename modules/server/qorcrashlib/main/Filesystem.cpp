#include "Filesystem.h"

#include "ZipFile.h"
#include "qorcore/FileOperations.h"
#include "qorcore/PathUtils.h"
#include "qorcoreplatform/TFile.h"

#include <dirent.h>
#include <isa-l/crc.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace QorErrorReporting {

namespace {

std::set<TPath> ToPathSet(const std::vector<TString>& texts)
{
    std::set<TPath> paths;
    for (const TString& text : texts)
        paths.insert(TPath(text));
    return paths;
}

// The access mode of descriptor `fd` of process `pid` as its fdinfo shows it; -1 when it
// cannot be read.
int AccessModeOf(const std::string& pid, const char* fd)
{
    std::ifstream info("/proc/" + pid + "/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);)
        if (line.rfind("flags:", 0) == 0)
            return int(std::strtoul(line.c_str() + 6, nullptr, 8) & O_ACCMODE);
    return -1;
}

// Whether a process whose descriptors this one may inspect holds the file (`device`,
// `inode`) open for writing.
bool SeenOpenForWriting(dev_t device, ino_t inode)
{
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return false;
    bool seen = false;
    while (const dirent* process = seen ? nullptr : ::readdir(processes)) {
        if (!std::isdigit(static_cast<unsigned char>(process->d_name[0])))
            continue;
        const std::string pid = process->d_name;
        const std::string fdDirectory = "/proc/" + pid + "/fd";
        DIR* descriptors = ::opendir(fdDirectory.c_str());
        if (!descriptors)
            continue; // another user's process, or one that has ended
        while (const dirent* fd = seen ? nullptr : ::readdir(descriptors)) {
            struct stat target;
            if (fd->d_name[0] == '.' || ::stat((fdDirectory + "/" + fd->d_name).c_str(), &target) != 0 ||
                target.st_dev != device || target.st_ino != inode)
                continue;
            const int mode = AccessModeOf(pid, fd->d_name);
            seen = mode == O_WRONLY || mode == O_RDWR;
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return seen;
}

// Ignores the lease-break signal while it lives: a writer that opens a leased file makes the
// kernel signal the lease holder, and the signal's default action would end this process.
class LeaseBreakSignalIgnored {
public:
    LeaseBreakSignalIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        m_restore = ::sigaction(SIGIO, &ignore, &m_previous) == 0;
    }
    ~LeaseBreakSignalIgnored()
    {
        if (m_restore)
            ::sigaction(SIGIO, &m_previous, nullptr);
    }
    LeaseBreakSignalIgnored(const LeaseBreakSignalIgnored&) = delete;
    LeaseBreakSignalIgnored& operator=(const LeaseBreakSignalIgnored&) = delete;

private:
    struct sigaction m_previous {};
    bool m_restore = false;
};

} // namespace

Filesystem* Filesystem::GetInstance()
{
    return Singleton<Filesystem>::GetInstance();
}

bool Filesystem::FileExists(const TPath& path)
{
    return ::FileExists(path);
}

std::uint64_t Filesystem::FileSize(const TPath& path)
{
    return ::FileSize(path);
}

DateTime Filesystem::LastWriteTime(const TPath& path)
{
    return ::LastWriteTime(path);
}

FileStamp Filesystem::StampOf(const TPath& path)
{
    struct stat st {};
    if (::stat(path.NativeBytes().c_str(), &st) != 0)
        ThrowPathError(u"Reading file information", path, errno);
    return {std::uint64_t(st.st_size), std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            std::uint64_t(st.st_ino), true, std::nullopt};
}

TString Filesystem::LoadTextFile(const TPath& path)
{
    return TFile::LoadTextFile(path, true);
}

std::vector<char> Filesystem::ReadFile(const TPath& path, std::uint64_t length, std::uint64_t offset)
{
    if (length > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        throw std::length_error("Filesystem::ReadFile: length too large");
    TFile file(path, TFile::Mode::Read);
    file.Seek(static_cast<long long>(offset));

    // Never more than the file holds from the offset, however much was asked for.
    const long long size = file.Size();
    const std::uint64_t available = size > 0 && std::uint64_t(size) > offset ? std::uint64_t(size) - offset : 0;
    std::vector<char> bytes(std::size_t(std::min(length, available)) + 1, '\0');
    std::size_t done = 0;
    try {
        // The file may be growing; read what is there now, up to the limit.
        while (done + 1 < bytes.size()) {
            const std::size_t n = file.Read(bytes.data() + done, bytes.size() - 1 - done);
            if (n == 0)
                break;
            done += n;
        }
    } catch (const TPath::Exception&) {
        return {};
    }
    bytes.resize(done + 1);
    return bytes;
}

void Filesystem::RenamePath(const TPath& from, const TPath& to)
{
    ::RenamePath(from, to);
}

bool Filesystem::CopyFile(const TPath& from, const TPath& to)
{
    try {
        ::CopyFile(from, to, FileCopyOption::Overwrite);
        return true;
    } catch (const QorvaneException&) {
        return false;
    }
}

std::shared_ptr<std::ofstream> Filesystem::GetFileOutStream(const TPath& path)
{
    auto stream = std::make_shared<std::ofstream>();
    try {
        const TFile created(path, TFile::Mode::CreateNew);
        // The stream opens the very file just created, through its descriptor: by its path
        // it could meanwhile be another file (or a link) that someone put there.
        stream->open("/proc/self/fd/" + std::to_string(created.Descriptor()), std::ios::out);
    } catch (const TPath::Exception&) {
        stream->setstate(std::ios::failbit);
    }
    return stream;
}

std::unique_ptr<TFile> Filesystem::CreateNewFile(const TPath& path)
{
    return std::make_unique<TFile>(path, TFile::Mode::CreateNew);
}

void Filesystem::SyncFile(const TPath& path)
{
    TFile(path, TFile::Mode::Read).Sync();
}

bool Filesystem::DirectoryExists(const TPath& path)
{
    return ::DirectoryExists(path);
}

bool Filesystem::CreateDirectory(const TPath& path)
{
    try {
        ::CreateDirectory(path);
        return true;
    } catch (const QorvaneException&) {
        return false;
    }
}

std::set<TPath> Filesystem::ListFiles(const TPath& directory, const std::vector<TString>& extensions, bool ignoreCase)
{
    return ToPathSet(::ListFiles(directory, extensions, ignoreCase));
}

std::vector<TPath> Filesystem::ListFilesStartingWith(const TPath& directory, const std::vector<TString>& prefixes)
{
    std::vector<std::string> wanted;
    for (const TString& prefix : prefixes)
        wanted.push_back(TPath(prefix).NativeBytes());
    DIR* opened = ::opendir(directory.NativeBytes().c_str());
    if (!opened)
        ThrowPathError(u"Listing directory", directory, errno);
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(opened, ::closedir);
    std::vector<TPath> found;
    const int fd = ::dirfd(opened);
    while (const dirent* entry = NextDirectoryEntry(opened, directory)) {
        const std::string_view name = entry->d_name;
        struct stat st {};
        // Only the names asked for are looked at: a data directory may hold many files.
        if (std::any_of(wanted.begin(), wanted.end(), [&](const std::string& p) { return name.substr(0, p.size()) == p; }) &&
            ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            found.push_back(directory / TPath::FromNative(std::string(name)));
    }
    return found;
}

std::vector<TPath> Filesystem::TemporaryFilesLeftBeside(const TPath& file)
{
    std::vector<TPath> found = TemporaryPathsLeftBeside(file);
    for (const TPath& partial : TemporaryPathsLeftBeside(file, u"partial"))
        found.push_back(partial);
    return found;
}

std::set<TPath> Filesystem::ListFilesRecursively(const TPath& directory, const std::vector<TString>& extensions,
                                                 bool ignoreCase, bool stopOnError, bool followSymlinks)
{
    std::vector<TString> files;
    ::ListFilesRecursively(directory, extensions, files, ignoreCase, stopOnError, followSymlinks);
    return ToPathSet(files);
}

bool Filesystem::ZipFiles(const TPath& archive, const std::set<TPath>& files, std::map<TPath, FileStamp>* taken)
{
    // Written under a temporary name beside the archive and renamed into place only
    // when complete and on the disk, so the archive's name never holds a partial zip.
    const TPath temporary = TemporaryPathBeside(archive, u"partial");
    int openError = 0;
    {
        ZipFile zip;
        if (zip.Open(temporary.NativeString())) {
            try {
                std::map<TPath, FileStamp> read;
                for (const TPath& file : files)
                    read.emplace(file, zip.Add(file.NativeString()));
                zip.Close();
                TFile(temporary, TFile::Mode::Read).Sync();
                ::RenamePath(temporary, archive);
                if (taken)
                    *taken = std::move(read);
            } catch (...) {
                try {
                    zip.Close();
                } catch (const QorvaneException&) {
                    // The archive is abandoned either way.
                }
                ::RemovePath(temporary);
                throw;
            }
            return true;
        }
        openError = zip.OpenError();
    }
    // Set last, once nothing else can change it: the error of the open that failed.
    errno = openError;
    return false;
}

FileVersion Filesystem::HoldsVersion(const TPath& path, const FileStamp& stamp)
{
    try {
        const FileStamp now = StampOf(path);
        if (stamp.Matches(now))
            return FileVersion::Same;
        if (!stamp.NeedsBytesCompared(now))
            return FileVersion::Other;
        return Crc32Of(path) == *stamp.crc32 ? FileVersion::Same : FileVersion::Other;
    } catch (const TPath::NotFoundOrUnmovable&) {
        return FileVersion::Other;
    } catch (const TPath::Exception&) {
        // Refused or failed now (no permission, an I/O error): a later look may tell.
        return FileVersion::CannotTell;
    }
}

std::uint32_t Filesystem::Crc32Of(const TPath& path)
{
    TFile in(path, TFile::Mode::Read);
    std::vector<unsigned char> buffer(ZipFile::kBufferSize);
    std::uint32_t crc = 0;
    while (const std::size_t n = in.Read(buffer.data(), buffer.size()))
        crc = crc32_gzip_refl(crc, buffer.data(), n);
    return crc;
}

bool Filesystem::RemovePath(const TPath& path)
{
    return ::RemovePath(path);
}

bool Filesystem::IsOpenForWriting(const TPath& path)
{
    const std::string name = path.NativeBytes();
    struct stat listed;
    // Only a regular file is opened: a device or pipe given a dump's name is no dump.
    if (::stat(name.c_str(), &listed) != 0 || !S_ISREG(listed.st_mode))
        return false;
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == EWOULDBLOCK; // another holds a write lease on it
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino) {
        ::close(fd);
        return false; // replaced since it was looked at: the next run sees it
    }
    int refusal = 0;
    {
        const LeaseBreakSignalIgnored quiet;
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
        else
            refusal = errno;
    }
    ::close(fd);
    if (refusal == 0)
        return false;
    if (refusal == EAGAIN)
        return true; // a writer holds the file
    // Not the file's owner, or leases not granted here.
    return SeenOpenForWriting(opened.st_dev, opened.st_ino);
}

} // namespace QorErrorReporting
