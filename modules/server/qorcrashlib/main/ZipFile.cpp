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

// A minizip call that failed with `code`. ZIP_ERRNO means the archive's file refused a
// write (a full disk, a read-only file system): errno, read before anything else can
// change it, tells why, and the failure is the file layer's.
[[noreturn]] void ThrowZipFailure(const char* call, int code, const TPath& archive)
{
    const int error = errno;
    const TString message = TFormat(u"ZipFile: %1 failed with error '%2'", TString::fromUtf8(call), code);
    if (code == ZIP_ERRNO && error != 0)
        throw TPath::Exception(TFormat(u"%1 for '%2': %3", message, archive.NativeString(),
                                       TString::fromUtf8(std::strerror(error))),
                               error, archive.NativeString());
    throw QorvaneException(message);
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

namespace {

// minizip's file functions, but the archive is created as a new owner-only file, never
// through a link (OwnerOnlyFiles); it is then written through the standard stream as usual.
voidpf ZCALLBACK OpenNewArchive(voidpf, const void* filename, int mode)
{
    if (!(mode & ZLIB_FILEFUNC_MODE_CREATE))
        return nullptr;
    const int fd = OwnerOnlyFiles::OpenForWriting(static_cast<const char*>(filename), O_RDWR,
                                                  OwnerOnlyFiles::IfExists::Fail);
    if (fd < 0)
        return nullptr;
    FILE* file = ::fdopen(fd, "w+b");
    if (!file)
        ::close(fd);
    return file;
}

} // namespace

bool ZipFile::Open(const TString& path)
{
    Close();
    const std::string native = TPath(path).NativeBytes();
    zlib_filefunc64_def functions;
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = &OpenNewArchive;
    m_zip = zipOpen2_64(native.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    m_path = TPath(path);
    return m_zip != nullptr;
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
            ThrowZipFailure("zipOpenNewFileInZip2_64", opened, m_path);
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
        ThrowZipFailure("zipCloseFileInZip", closed, m_path);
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
                    ThrowZipFailure("zipWriteInFileInZip", written, m_path);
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
        ThrowZipFailure("zipClose", closed, m_path);
}

} // namespace QorErrorReporting
