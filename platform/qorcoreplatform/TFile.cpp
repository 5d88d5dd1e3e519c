/*
 * Implements the file stream on a POSIX descriptor, where -1 means closed, together with
 * whole-file loading, path checks and atomic replacement. Opening for writing goes through
 * OwnerOnlyFiles; failed system calls on a stream become exceptions through ThrowPathError, which
 * takes the errno they left. TAtomicFile uses the same stream under a temporary name: its
 * constructor creates the file, the caller writes, and Commit syncs, closes and renames in that
 * order.
 */
#include "qorcoreplatform/TFile.h"

#include "qorcoreplatform/TUUID.h"
#include "qorsys/OwnerOnlyFiles.h"
#include "qorsys/TFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

void ThrowPathError(const TString& operation, const TPath& path, int error)
{
    const TString reason = TString::fromUtf8(std::strerror(error));
    // ENOTDIR means that a component on the way is not a directory, so nothing can exist at the
    // path either.
    if (error == ENOENT || error == ENOTDIR)
        throw TPath::NotFoundOrUnmovable(
            TFormat(u"TFilesystem: %1 failed, path '%2' not found: %3", operation, path.NativeString(), reason), error,
            path.NativeString());
    throw TPath::Exception(TFormat(u"%1 failed for '%2': %3", operation, path.NativeString(), reason), error,
                           path.NativeString());
}

void ThrowPathError(const TString& message, const TPath& path, int error, const TError::ErrorInfo& info)
{
    if (error != 0)
        throw TPath::Exception(message, error, path.NativeString(), info);
    throw QorvaneException(message, info);
}

TFile::~TFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
TFile::TFile(TFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

TFile& TFile::operator=(TFile&& other) noexcept
{
    // Without this test, a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

void TFile::Open(const TPath& path, Mode mode)
{
    // The earlier file is closed first, so a failed Open leaves the object closed while GetPath
    // still names the earlier file.
    Close();
    using OwnerOnlyFiles::IfExists;
    const std::string native = path.NativeBytes();
    int fd = -1;
    switch (mode) {
    case Mode::Read:
        do {
            fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        break;
    case Mode::Write: fd = OwnerOnlyFiles::OpenForWriting(native.c_str(), O_WRONLY, IfExists::Truncate); break;
    case Mode::Append: fd = OwnerOnlyFiles::OpenForWriting(native.c_str(), O_WRONLY | O_APPEND, IfExists::Keep); break;
    case Mode::ReadWrite: fd = OwnerOnlyFiles::OpenForWriting(native.c_str(), O_RDWR, IfExists::Keep); break;
    case Mode::CreateNew: fd = OwnerOnlyFiles::OpenForWriting(native.c_str(), O_WRONLY, IfExists::Fail); break;
    }
    if (fd < 0)
        ThrowPathError(u"Open", path, errno);
    m_fd = fd;
    m_path = path;
}

void TFile::Open(const TPath& path, TIO::OpenMode mode)
{
    // Append wins over the other flags. ReadWrite (0x3) contains the WriteOnly bit (0x2), so it
    // must be tested before it; otherwise it would open as Write and truncate the file.
    if (mode & TIO::Append)
        Open(path, Mode::Append);
    else if ((mode & TIO::ReadWrite) == TIO::ReadWrite)
        Open(path, Mode::ReadWrite);
    else if (mode & TIO::WriteOnly)
        Open(path, Mode::Write);
    else if (mode & TIO::ReadOnly)
        Open(path, Mode::Read);
    else
        throw TPath::Exception(TFormat(u"Open failed for '%1': no open mode given", path.NativeString()));
}

void TFile::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void TFile::ThrowIo(const char* what) const
{
    // Must run right after the failed call, while errno still holds its error. A zero errno
    // becomes EIO, so the exception still carries an error.
    ThrowPathError(TString::fromUtf8(what), m_path, errno ? errno : EIO);
}

std::size_t TFile::Read(void* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, size);
        if (n >= 0)
            return std::size_t(n);
        // A signal that arrives before any data is read is no failure; the read is tried again.
        if (errno != EINTR)
            ThrowIo("Read");
    }
}

void TFile::ReadExactly(void* buffer, std::size_t size)
{
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        const std::size_t n = Read(p, size);
        if (n == 0) {
            // Reaching the end sets no errno, so one is set here; ThrowIo would otherwise report
            // whatever an earlier call left.
            errno = EIO;
            ThrowIo("Read (unexpected end of file)");
        }
        p += n;
        size -= n;
    }
}

void TFile::Write(const void* buffer, std::size_t size)
{
    const auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        // The kernel may take only a part: after 4096 of 10000 bytes, the loop goes on with the
        // remaining 5904.
        const ssize_t n = ::write(m_fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowIo("Write");
        }
        p += n;
        size -= std::size_t(n);
    }
}

void TFile::Seek(long long offset)
{
    if (::lseek(m_fd, off_t(offset), SEEK_SET) < 0)
        ThrowIo("Seek");
}

long long TFile::Pos() const
{
    const off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
    if (pos < 0)
        ThrowIo("Pos");
    return pos;
}

long long TFile::Size() const
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        ThrowIo("Size");
    return st.st_size;
}

void TFile::Sync()
{
    // EINVAL says that the descriptor's kind of file does not support syncing, which is not
    // treated as a failure.
    if (::fsync(m_fd) != 0 && errno != EINVAL)
        ThrowIo("Sync");
}

std::string TFile::LoadBytes(const TPath& path)
{
    TFile f(path, Mode::Read);
    std::string bytes;
    char buf[65536];
    // Reads until the end instead of asking for the size, which also works for files that report
    // size 0, such as those in /proc.
    for (;;) {
        const std::size_t n = f.Read(buf, sizeof buf);
        if (n == 0)
            break;
        bytes.append(buf, n);
    }
    return bytes;
}

TString TFile::LoadTextFile(const TPath& path, bool detectEncoding)
{
    const std::string bytes = LoadBytes(path);
    if (detectEncoding && bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
        if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
            QByteArray raw(bytes.data(), qsizetype(bytes.size()));
            // The two mark bytes are skipped and an odd last byte is dropped: 7 bytes give (7 - 2)
            // / 2 = 2 units.
            auto decoded = QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.constData() + 2), (raw.size() - 2) / 2);
            if (b0 == 0xFE) {
                // The units were read as little-endian, so big-endian ones are swapped: the bytes
                // 00 41 were read as 0x4100 and become 0x0041, "A".
                for (QChar& c : decoded)
                    c = QChar(char16_t((c.unicode() >> 8) | (c.unicode() << 8)));
            }
            return TString(decoded);
        }
    }
    // The UTF-8 mark is skipped even when `detectEncoding` is off.
    qsizetype skip = (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) ? 3 : 0;
    return TString::fromUtf8(bytes.data() + skip, qsizetype(bytes.size()) - skip);
}

TPath TemporaryPathBeside(const TPath& target, const TString& tag)
{
    return target.Concat(u"." + tag + u"-" + TUUID::CreateUUID().ToString(TUUIDFormatCompact));
}

std::vector<TPath> TemporaryPathsLeftBeside(const TPath& target, const TString& tag)
{
    static constexpr std::size_t kHexDigits = 32; // a compact UUID, as TemporaryPathBeside writes it
    const std::string prefix = target.Filename().Concat(u"." + tag + u"-").NativeBytes();
    std::vector<TPath> found;
    std::error_code error;
    std::filesystem::directory_iterator entries(target.Parent().NativeBytes(), error);
    // The error_code forms do not throw on a directory error; a failure midway ends the loop and
    // returns what was found so far.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        // For "a.txt" and "tmp" the prefix is "a.txt.tmp-", 10 bytes, so only names of 42 bytes
        // ending in 32 lowercase hex digits match.
        if (name.size() == prefix.size() + kHexDigits && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos)
            found.push_back(target.Parent() / TPath::FromNative(name));
    }
    return found;
}

TAtomicFile::TAtomicFile(const TPath& target) : m_target(target)
{
    Open(TemporaryPathBeside(target), Mode::CreateNew);
}

TAtomicFile::~TAtomicFile()
{
    // Commit sets m_finished on success and on failure, so a name it has already renamed or
    // removed is not unlinked again.
    if (!m_finished && !GetPath().IsEmpty()) {
        Close();
        ::unlink(GetPath().NativeBytes().c_str());
    }
}

void TAtomicFile::Commit()
{
    try {
        // The data must reach the disk before the rename; otherwise a crash could leave the
        // target's name on incomplete contents.
        Sync();
        Close();
        if (std::rename(GetPath().NativeBytes().c_str(), m_target.NativeBytes().c_str()) != 0)
            ThrowPathError(u"Renaming into place", m_target, errno);
    } catch (...) {
        ::unlink(GetPath().NativeBytes().c_str());
        m_finished = true;
        throw;
    }
    m_finished = true;
}

namespace {
// stat follows links, so a link to a missing file counts as absent, as does an empty path or one
// that cannot be examined.
bool StatPath(const TPath& path, struct stat& st)
{
    return !path.IsEmpty() && ::stat(path.NativeBytes().c_str(), &st) == 0;
}
} // namespace

bool FileExists(const TPath& path)
{
    struct stat st {};
    return StatPath(path, st) && S_ISREG(st.st_mode);
}

bool DirectoryExists(const TPath& path)
{
    struct stat st {};
    return StatPath(path, st) && S_ISDIR(st.st_mode);
}

bool PathExists(const TPath& path)
{
    struct stat st {};
    return StatPath(path, st);
}

TPath ExecutablePath()
{
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return TPath();
    return TPath::FromNative(std::string(buf, size_t(n)));
}

TPath CurrentPath()
{
    char buf[4096];
    // A working directory too long for the buffer makes getcwd fail, which gives an empty path.
    if (!::getcwd(buf, sizeof buf))
        return TPath();
    return TPath::FromNative(buf);
}
