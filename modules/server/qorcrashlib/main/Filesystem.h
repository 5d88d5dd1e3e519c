#pragma once
// The crash reporter's one door to the file system. Every operation is virtual, so a
// test instance installed through Singleton<Filesystem>::SetTestInstance replaces the
// file access of the configuration, the packages and the upload clients at once.
// Callers take GetInstance() anew before each operation.

#include "FileStamp.h"
#include "Singleton.h"
#include "qorcoredata/DateTime.h"
#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <vector>

class TFile;

namespace QorErrorReporting {

class Filesystem {
public:
    Filesystem() = default;
    virtual ~Filesystem() = default;

    static Filesystem* GetInstance();

    // Whether a regular file exists at the path; never throws.
    virtual bool FileExists(const TPath& path);
    // Throws TPath::Exception when the file cannot be examined.
    virtual std::uint64_t FileSize(const TPath& path);
    // Local time, to the second.
    virtual DateTime LastWriteTime(const TPath& path);
    // Which version of the file is there: its size, last write time to the nanosecond and
    // inode, from one look at it. Throws TPath::Exception when the file cannot be examined.
    virtual FileStamp StampOf(const TPath& path);
    // The whole file as text (UTF-8, or UTF-16 with a byte-order mark); read failures throw.
    virtual TString LoadTextFile(const TPath& path);
    // At most `length` bytes from `offset`, followed by one zero byte; an empty vector
    // when reading fails. Failures to open or seek throw. Memory is bounded by what
    // the file holds, whatever `length` asks for.
    virtual std::vector<char> ReadFile(const TPath& path, std::uint64_t length, std::uint64_t offset);
    // Throws TPath::Exception ("TFilesystem: " when `from` is missing or cannot be moved).
    virtual void RenamePath(const TPath& from, const TPath& to);
    // True when `to` holds the bytes of `from`; false when the copy failed (`to` is
    // then unchanged). An existing `to` is replaced.
    virtual bool CopyFile(const TPath& from, const TPath& to);
    // A stream writing a new file at the path, owner-only; it fails to open when anything
    // is at the path already (a file, or a link planted there). An open failure does not
    // throw: the caller tests the stream, which cannot tell why it failed.
    virtual std::shared_ptr<std::ofstream> GetFileOutStream(const TPath& path);
    // A new file at the path, owner-only, open for writing; anything at the path already (a
    // file, or a link planted there) makes the open fail. Failures throw the file layer's
    // exception with the error of the call that failed, the open's here and a write's in
    // the file's Write: what records are written through.
    virtual std::unique_ptr<TFile> CreateNewFile(const TPath& path);
    // Forces the file's written data to the disk; throws TPath::Exception on failure.
    virtual void SyncFile(const TPath& path);
    virtual bool DirectoryExists(const TPath& path);
    // Creates the directory and its missing parents; false when that fails.
    virtual bool CreateDirectory(const TPath& path);
    // The files directly in `directory` whose names end with a dot and one of the
    // extensions (which may hold dots), compared ignoring case when `ignoreCase`.
    // Throws TPath::Exception when the directory cannot be read.
    virtual std::set<TPath> ListFiles(const TPath& directory, const std::vector<TString>& extensions, bool ignoreCase);
    // The regular files directly in `directory` whose names begin with one of `prefixes`
    // (compared byte for byte), in one listing of the directory. Throws TPath::Exception when
    // the directory cannot be read.
    virtual std::vector<TPath> ListFilesStartingWith(const TPath& directory, const std::vector<TString>& prefixes);
    // The temporary files a write of `file` stopped before its rename (a killed run) left
    // beside it: "<file>.tmp-<32 hex digits>" of a record or encrypted file, and
    // "<file>.partial-<32 hex digits>" of a zip; nothing else. Never throws.
    virtual std::vector<TPath> TemporaryFilesLeftBeside(const TPath& file);
    // As ListFiles at any depth. Unreadable directories throw when `stopOnError` and
    // are skipped otherwise; links are followed only when `followSymlinks`.
    virtual std::set<TPath> ListFilesRecursively(const TPath& directory, const std::vector<TString>& extensions,
                                                 bool ignoreCase, bool stopOnError, bool followSymlinks);
    // Writes a new zip archive at `archive` (owner-only, under a temporary name until it
    // is complete) holding the files in set order, each a deflated entry named by its
    // file name alone and dated with its last write time. `taken`, when given, receives
    // the version of each file that its entry holds (ZipFile::Add).
    // False, and nothing written, when the archive cannot be created; errno then holds the
    // error of the call that failed (0 for none), set as the function returns.
    // A failure while adding an entry (a read error included) throws QorvaneException (the
    // file layer's, with the system's error, when the file system refused a read or a
    // write); the archive is then not created and an earlier file at `archive` is left as it was.
    virtual bool ZipFiles(const TPath& archive, const std::set<TPath>& files,
                          std::map<TPath, FileStamp>* taken = nullptr);
    // Whether the file at `path` is the version `stamp` was taken of: by size, time and
    // inode; where only the inode differs and the stamp knows the bytes' CRC-32, by the
    // bytes (read only then). A file that is gone is not that version; one that is there
    // but cannot be examined, or whose bytes cannot be read when they decide, CannotTell.
    virtual FileVersion HoldsVersion(const TPath& path, const FileStamp& stamp);
    // The CRC-32 of the whole file, read through fixed buffers. Read failures throw.
    virtual std::uint32_t Crc32Of(const TPath& path);
    // Removes a file, a link or an empty directory; true when the path is gone
    // afterwards (a path that was already gone counts as removed).
    virtual bool RemovePath(const TPath& path);
    // Whether some process holds the regular file at `path` open for writing (or mapped
    // for writing), so that it may still grow. Asked through a read lease, which the
    // kernel refuses while any writer holds the file and which is let go at once; a writer
    // that opens the file meanwhile waits only for that. A lease needs the file's owner
    // (or the lease capability) and a file system that grants leases (not every network
    // or user-space one does); without either, the open files of the processes this one
    // may inspect (/proc: its own user's, or all as the superuser) are looked through
    // instead. Limits: a writer this process may not inspect, or one that closes the file
    // and opens it again later, is not seen; a missing or unreadable file gives false.
    virtual bool IsOpenForWriting(const TPath& path);

private:
    QOR_SINGLETON_MEMBERS(Filesystem);
};

} // namespace QorErrorReporting
