#include "ZipFile.h"

#include "WriteBehind.h"
#include "qorcore/PathUtils.h"
#include "qorcoreplatform/TFile.h"
#include "qorsys/OwnerOnlyFiles.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QorErrorReporting {

namespace {

// ISA-L's level 1 at its default buffer size; its output is the standard deflate that
// zlib's level 1 writes, at several times the speed and nearly the same size.
constexpr std::uint32_t kLevel = 1;
constexpr std::size_t kLevelBufferSize = ISAL_DEF_LVL1_DEFAULT;

// A minizip call that failed with `code`. ZIP_ERRNO means a call on the archive's file
// failed (a full disk, a read-only file system): `error`, taken at that call, tells why,
// and the failure is the file layer's.
[[noreturn]] void ThrowZipFailure(const char* call, int code, const TPath& archive, int error)
{
    const TString message = TFormat(u"ZipFile: %1 failed with error '%2'", TString::fromUtf8(call), code);
    if (code != ZIP_ERRNO)
        error = 0;
    ThrowPathError(error == 0 ? message
                              : TFormat(u"%1 for '%2': %3", message, archive.NativeString(),
                                        TString::fromUtf8(std::strerror(error))),
                   archive, error, TError::ErrorInfo());
}

} // namespace

void GetZipFileInfo(const DateTime& written, zip_fileinfo& info)
{
    std::memset(&info, 0, sizeof info);
    info.tmz_date.tm_sec = uInt(written.Second());
    info.tmz_date.tm_min = uInt(written.Minute());
    info.tmz_date.tm_hour = uInt(written.Hour());
    info.tmz_date.tm_mday = uInt(written.Day());
    info.tmz_date.tm_mon = uInt(written.Month() - 1);
    info.tmz_date.tm_year = uInt(written.Year());
}

ZipFile::ZipFile()
    : m_buffer(new unsigned char[kBufferSize]), m_compressed(new unsigned char[kBufferSize]),
      m_stream(new isal_zstream), m_levelBuffer(new unsigned char[kLevelBufferSize])
{
}

ZipFile::~ZipFile()
{
    if (m_zip)
        zipClose(m_zip, nullptr);
}

// The archive's file as minizip writes it, through the standard stream, and the error of
// the first call on it that failed, taken as that call returns: minizip reports only that
// some call failed, and what runs after it may change errno.
struct ZipFile::ArchiveFile {
    FILE* file = nullptr;
    int error = 0;

    // Keeps the error of a call that just failed (errno, set to 0 before the call).
    void Failed()
    {
        if (error == 0)
            error = errno != 0 ? errno : EIO;
    }
};

namespace {

using ArchiveFile = ZipFile::ArchiveFile;

ArchiveFile& FileOf(voidpf stream)
{
    return *static_cast<ArchiveFile*>(stream);
}

// The archive is created as a new owner-only file, never through a link (OwnerOnlyFiles).
voidpf ZCALLBACK OpenNewArchive(voidpf opaque, const void* filename, int mode)
{
    ArchiveFile& archive = *static_cast<ArchiveFile*>(opaque);
    errno = 0;
    const int fd = (mode & ZLIB_FILEFUNC_MODE_CREATE)
                       ? OwnerOnlyFiles::OpenForWriting(static_cast<const char*>(filename), O_RDWR,
                                                        OwnerOnlyFiles::IfExists::Fail)
                       : -1;
    if (fd < 0) {
        archive.Failed();
        return nullptr;
    }
    archive.file = ::fdopen(fd, "w+b");
    if (!archive.file) {
        archive.Failed();
        ::close(fd);
        return nullptr;
    }
    return &archive;
}

uLong ZCALLBACK ReadArchive(voidpf, voidpf stream, void* buffer, uLong size)
{
    ArchiveFile& archive = FileOf(stream);
    errno = 0;
    const std::size_t read = std::fread(buffer, 1, size, archive.file);
    if (read != size && std::ferror(archive.file))
        archive.Failed();
    return uLong(read);
}

uLong ZCALLBACK WriteArchive(voidpf, voidpf stream, const void* buffer, uLong size)
{
    ArchiveFile& archive = FileOf(stream);
    errno = 0;
    const std::size_t written = std::fwrite(buffer, 1, size, archive.file);
    if (written != size)
        archive.Failed();
    return uLong(written);
}

ZPOS64_T ZCALLBACK TellArchive(voidpf, voidpf stream)
{
    ArchiveFile& archive = FileOf(stream);
    errno = 0;
    const off_t position = ::ftello(archive.file);
    if (position < 0)
        archive.Failed();
    return ZPOS64_T(position);
}

long ZCALLBACK SeekArchive(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    ArchiveFile& archive = FileOf(stream);
    const int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    errno = 0;
    if (::fseeko(archive.file, off_t(offset), whence) == 0)
        return 0;
    archive.Failed();
    return -1;
}

int ZCALLBACK CloseArchive(voidpf, voidpf stream)
{
    ArchiveFile& archive = FileOf(stream);
    errno = 0;
    // The buffered rest is written here: a full disk may show only now.
    const int closed = std::fclose(archive.file);
    archive.file = nullptr;
    if (closed == 0)
        return 0;
    archive.Failed();
    return EOF;
}

int ZCALLBACK ArchiveError(voidpf, voidpf stream)
{
    ArchiveFile& archive = FileOf(stream);
    return archive.error != 0 || (archive.file && std::ferror(archive.file));
}

} // namespace

bool ZipFile::Open(const TString& path)
{
    Close();
    const std::string native = TPath(path).NativeBytes();
    m_file = std::make_unique<ArchiveFile>();
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &OpenNewArchive;
    functions.zread_file = &ReadArchive;
    functions.zwrite_file = &WriteArchive;
    functions.ztell64_file = &TellArchive;
    functions.zseek64_file = &SeekArchive;
    functions.zclose_file = &CloseArchive;
    functions.zerror_file = &ArchiveError;
    functions.opaque = m_file.get();
    m_zip = zipOpen2_64(native.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    m_path = TPath(path);
    if (m_zip)
        return true;
    // minizip gives up on a file it opened but cannot use: that file is closed.
    if (m_file->file) {
        std::fclose(m_file->file);
        m_file->file = nullptr;
    }
    return false;
}

int ZipFile::OpenError() const
{
    return m_file ? m_file->error : 0;
}

FileStamp ZipFile::Add(const TString& file)
{
    if (!m_zip)
        throw QorvaneException(u"ZipFile: Add must be called on an opened zipfile!");

    bool entryOpen = false;
    std::pair<std::uint64_t, std::uint32_t> sizeAndCrc{0, 0};
    FileStamp stamp;
    try {
        // Everything the entry says of the file comes from the descriptor it reads: by its
        // path it could meanwhile be another file.
        TFile in(TPath(file), TFile::Mode::Read);
        struct stat version {};
        if (::fstat(in.Descriptor(), &version) != 0)
            ThrowPathError(u"Reading file information", TPath(file), errno);
        stamp = {std::uint64_t(version.st_size),
                 std::int64_t(version.st_mtim.tv_sec) * 1000000000 + version.st_mtim.tv_nsec,
                 std::uint64_t(version.st_ino), true, std::nullopt};
        zip_fileinfo info;
        GetZipFileInfo(DateTime::FromUnixTime(version.st_mtim.tv_sec, false), info);
        // A name's bytes that are no UTF-8 are shown escaped: every entry name is UTF-8.
        const std::string name = TPath(file).Filename().NativeString().BytesShown().toStdString();
        // A name with non-ASCII bytes is marked as UTF-8 (general purpose bit 11), so that
        // readers do not take it for the old DOS code page. Raw mode: minizip writes the
        // deflate data it is given, and takes the size and CRC-32 at the entry's close.
        const bool utf8Name = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        const int opened = zipOpenNewFileInZip4_64(m_zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 1,
                                                   -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                                   utf8Name ? 0x800 : 0, 1);
        if (opened != ZIP_OK)
            ThrowZipFailure("zipOpenNewFileInZip2_64", opened, m_path, m_file->error);
        entryOpen = true;
        sizeAndCrc = Deflate(in);
    } catch (QorvaneException& e) {
        if (entryOpen)
            zipCloseFileInZipRaw64(m_zip, sizeAndCrc.first, sizeAndCrc.second);
        e.StackMessageFront(TFormat(u"ZipFile: adding '%1' failed", file));
        throw;
    }
    const int closed = zipCloseFileInZipRaw64(m_zip, sizeAndCrc.first, sizeAndCrc.second);
    if (closed != ZIP_OK)
        ThrowZipFailure("zipCloseFileInZip", closed, m_path, m_file->error);
    stamp.size = sizeAndCrc.first;
    stamp.crc32 = sizeAndCrc.second;
    return stamp;
}

std::pair<std::uint64_t, std::uint32_t> ZipFile::Deflate(TFile& in)
{
    if (!m_writeBehind)
        m_writeBehind = std::make_unique<WriteBehind>(m_path);
    // Read ahead by the kernel while this compresses.
    ::posix_fadvise(in.Descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);

    isal_zstream& stream = *m_stream;
    isal_deflate_init(&stream);
    stream.level = kLevel;
    stream.level_buf = m_levelBuffer.get();
    stream.level_buf_size = std::uint32_t(kLevelBufferSize);
    stream.gzip_flag = IGZIP_DEFLATE;
    stream.flush = NO_FLUSH;

    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    for (;;) {
        // A read error throws: an entry is never cut short silently.
        const std::size_t readBytes = in.Read(m_buffer.get(), kBufferSize);
        if (readBytes > kBufferSize)
            ThrowLogicException("modules/server/qorcrashlib/main/ZipFile", __LINE__, u"readBytes <= sizeof(fileBuf)",
                                QorErrorsError::LogicAssert_0x27078DA8());
        crc = crc32_gzip_refl(crc, m_buffer.get(), readBytes);
        size += readBytes;
        stream.next_in = m_buffer.get();
        stream.avail_in = std::uint32_t(readBytes);
        // The end of the file ends the deflate stream: its last block is written then.
        stream.end_of_stream = readBytes == 0;
        do {
            stream.next_out = m_compressed.get();
            stream.avail_out = std::uint32_t(kBufferSize);
            const std::uint32_t inBefore = stream.avail_in;
            const int deflated = isal_deflate(&stream);
            if (deflated != COMP_OK)
                throw QorvaneException(TFormat(u"ZipFile: isal_deflate failed with error '%1'", deflated));
            const std::size_t produced = kBufferSize - stream.avail_out;
            if (produced == 0 && stream.avail_in == inBefore && stream.internal_state.state != ZSTATE_END)
                throw QorvaneException(u"ZipFile: isal_deflate made no progress");
            if (produced > 0) {
                const int written = zipWriteInFileInZip(m_zip, m_compressed.get(), unsigned(produced));
                if (written != ZIP_OK)
                    ThrowZipFailure("zipWriteInFileInZip", written, m_path, m_file->error);
                m_writeBehind->Wrote(produced);
            }
        } while (stream.avail_in > 0 || (stream.end_of_stream && stream.internal_state.state != ZSTATE_END));
        if (readBytes == 0)
            return {size, crc};
    }
}

void ZipFile::Close()
{
    m_writeBehind.reset();
    if (!m_zip)
        return;
    const int closed = zipClose(m_zip, nullptr);
    m_zip = nullptr;
    if (closed != ZIP_OK)
        ThrowZipFailure("zipClose", closed, m_path, m_file->error);
}

} // namespace QorErrorReporting
