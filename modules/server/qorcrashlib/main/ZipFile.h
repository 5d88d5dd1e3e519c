#pragma once
// One zip archive being written with minizip: zip64 entries of standard deflate (level 1),
// each compressed by ISA-L and handed to minizip as raw deflate data with its size and
// CRC-32, through fixed buffers whatever the files' sizes. Only Filesystem::ZipFiles uses it.

#include "FileStamp.h"
#include "qorcoreplatform/TPath.h"
#include "qorcoredata/DateTime.h"
#include "qorsys/TString.h"

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

class TFile;
struct isal_zstream;

namespace QorErrorReporting {

class WriteBehind;

class ZipFile {
public:
    static constexpr std::size_t kBufferSize = 262144;
    // The archive's file as minizip writes it, with the error of its first failed call.
    struct ArchiveFile;

    ZipFile();
    // Closes an archive that is still open, ignoring errors.
    ~ZipFile();
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;

    // Creates the archive as a new owner-only file; false when it cannot (also when
    // anything, a link included, is at the path already: Filesystem::ZipFiles writes
    // under a fresh temporary name and replaces the archive's name only when complete).
    bool Open(const TString& path);
    // After Open failed: the error of the call on the file that failed (0 for none).
    int OpenError() const;
    // Adds the file as an entry named by its file name alone, dated with its last write
    // time. Returns the version of the file the entry holds, as the descriptor it read
    // shows it (size, time, inode before reading), with the CRC-32 of the bytes read; a
    // file that grew or shrank while it was read gets the size read, so that it shows
    // as changed. Throws QorvaneException when there is no open archive, or when the
    // entry cannot be written completely (a read error of the file included); the entry
    // is then closed. A read or write the file system refused (a full disk, say) throws
    // the file layer's TPath::Exception, which carries the system's error.
    FileStamp Add(const TString& file);
    // Writes the central directory and closes the archive; closing twice does nothing.
    // Throws QorvaneException when the archive could not be completed.
    void Close();

private:
    // Compresses the open file `in` into the open entry; returns the file's size and CRC-32.
    std::pair<std::uint64_t, std::uint32_t> Deflate(TFile& in);

    zipFile m_zip = nullptr;
    TPath m_path; // the archive's file
    std::unique_ptr<ArchiveFile> m_file; // what minizip writes it through
    std::unique_ptr<WriteBehind> m_writeBehind; // of the archive, from its first entry on
    std::unique_ptr<unsigned char[]> m_buffer;
    std::unique_ptr<unsigned char[]> m_compressed;
    std::unique_ptr<isal_zstream> m_stream;
    std::unique_ptr<unsigned char[]> m_levelBuffer;
};

// Fills an entry's information: everything zero but the date, which is `written` (the
// file's last write time) in local time.
void GetZipFileInfo(const DateTime& written, zip_fileinfo& info);

} // namespace QorErrorReporting
