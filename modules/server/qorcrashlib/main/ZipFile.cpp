#include "ZipFile.h"

#include "qorcore/PathUtils.h"
#include "qorcoreplatform/TFile.h"
#include "qorsys/OwnerOnlyFiles.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace QorErrorReporting {

void GetZipFileInfo(const TString& file, zip_fileinfo& info)
{
    std::memset(&info, 0, sizeof info);
    const DateTime written = ::LastWriteTime(TPath(file));
    info.tmz_date.tm_sec = uInt(written.Second());
    info.tmz_date.tm_min = uInt(written.Minute());
    info.tmz_date.tm_hour = uInt(written.Hour());
    info.tmz_date.tm_mday = uInt(written.Day());
    info.tmz_date.tm_mon = uInt(written.Month() - 1);
    info.tmz_date.tm_year = uInt(written.Year());
}

ZipFile::ZipFile() : m_buffer(new char[kBufferSize]) {}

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
    return m_zip != nullptr;
}

void ZipFile::Add(const TString& file)
{
    if (!m_zip)
        throw QorvaneException(u"ZipFile: Add must be called on an opened zipfile!");

    bool entryOpen = false;
    try {
        zip_fileinfo info;
        GetZipFileInfo(file, info);
        const std::string name = TPath(file).Filename().ToUtf8();
        // A name with non-ASCII bytes is marked as UTF-8 (general purpose bit 11), so that
        // readers do not take it for the old DOS code page; otherwise the same entry as
        // zipOpenNewFileInZip2_64 writes.
        const bool utf8Name = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        const int opened = zipOpenNewFileInZip4_64(m_zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 0,
                                                   -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                                   utf8Name ? 0x800 : 0, 1);
        if (opened != ZIP_OK)
            throw QorvaneException(TFormat(u"ZipFile: zipOpenNewFileInZip2_64 failed with error '%1'", opened));
        entryOpen = true;

        TFile in(TPath(file), TFile::Mode::Read);
        for (;;) {
            // A read error throws: an entry is never cut short silently.
            const std::size_t readBytes = in.Read(m_buffer.get(), kBufferSize);
            if (readBytes == 0)
                break;
            if (readBytes > kBufferSize)
                ThrowLogicException("modules/server/qorcrashlib/main/ZipFile", __LINE__, u"readBytes <= sizeof(fileBuf)",
                                    QorErrorsError::LogicAssert_0x27078DA8());
            const int written = zipWriteInFileInZip(m_zip, m_buffer.get(), unsigned(readBytes));
            if (written != ZIP_OK)
                throw QorvaneException(TFormat(u"ZipFile: zipWriteInFileInZip failed with error '%1'", written));
        }
    } catch (QorvaneException& e) {
        if (entryOpen)
            zipCloseFileInZip(m_zip);
        e.StackMessageFront(TFormat(u"ZipFile: adding '%1' failed", file));
        throw;
    }
    const int closed = zipCloseFileInZip(m_zip);
    if (closed != ZIP_OK)
        throw QorvaneException(TFormat(u"ZipFile: zipCloseFileInZip failed with error '%1'", closed));
}

void ZipFile::Close()
{
    if (!m_zip)
        return;
    const int closed = zipClose(m_zip, nullptr);
    m_zip = nullptr;
    if (closed != ZIP_OK)
        throw QorvaneException(TFormat(u"ZipFile: zipClose failed with error '%1'", closed));
}

} // namespace QorErrorReporting
