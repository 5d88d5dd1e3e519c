#pragma once
// A byte stream on a file, unbuffered (every Write reaches the kernel before it returns).
// Files are created owner-only (0600) and never opened for writing through a link at
// their name (qorsys/OwnerOnlyFiles.h); reading follows links.

#include "qorcoreplatform/TIO.h"
#include "qorcoreplatform/TPath.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class TFile : public TIO {
public:
    enum class Mode {
        Read,       // existing file, read only
        Write,      // created or truncated, write only
        Append,     // created if missing, writes at the end
        ReadWrite,  // created if missing, not truncated
        CreateNew,  // a new file, write only; fails when anything is at the path
    };

    TFile() = default;
    TFile(const TPath& path, Mode mode) { Open(path, mode); }
    // ReadOnly, WriteOnly (created or truncated), ReadWrite or Append, as for Mode.
    TFile(const TPath& path, TIO::OpenMode mode) { Open(path, mode); }
    ~TFile() override;
    TFile(TFile&& other) noexcept;
    TFile& operator=(TFile&& other) noexcept;
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;

    // Throws TPath::Exception; a missing file (or directory on the way) gives a text that
    // starts "TFilesystem: ". A link at the path of a file opened for writing is refused.
    void Open(const TPath& path, Mode mode);
    void Open(const TPath& path, TIO::OpenMode mode);
    bool IsOpen() const override { return m_fd >= 0; }
    void Close() override;

    // Reads up to `size` bytes; returns the count read, 0 at the end of the file.
    std::size_t Read(void* buffer, std::size_t size) override;
    // Reads exactly `size` bytes or throws.
    void ReadExactly(void* buffer, std::size_t size);
    // Writes all bytes or throws (a full disk is an error, never a short success).
    void Write(const void* buffer, std::size_t size) override;
    void Seek(long long offset) override;
    long long Pos() const override;
    long long Size() const override;
    // Forces the file's data to the disk.
    void Sync();

    const TPath& GetPath() const { return m_path; }
    int Descriptor() const { return m_fd; }

    // The whole file as text, decoded as UTF-8 (a UTF-16 byte-order mark is honoured
    // when `detectEncoding` is set).
    static TString LoadTextFile(const TPath& path, bool detectEncoding = true);
    // The whole file's bytes; for small files only.
    static std::string LoadBytes(const TPath& path);

private:
    [[noreturn]] void ThrowIo(const char* what) const;

    int m_fd = -1;
    TPath m_path;
};

// A name beside `target` that no file has yet, for a file written before it takes the
// target's name: "<target>.<tag>-<32 random hex digits>". Nobody can plant anything at
// such a name in advance.
TPath TemporaryPathBeside(const TPath& target, const TString& tag = TString(u"tmp"));
// The files in the target's directory named as TemporaryPathBeside names them for
// `target` and `tag`: what a write stopped before its rename (a killed run) left behind.
// Nothing else matches, whatever it starts with. Empty when the directory cannot be read.
std::vector<TPath> TemporaryPathsLeftBeside(const TPath& target, const TString& tag = TString(u"tmp"));

// A file that appears at its name only complete. The bytes go to a new file under a
// temporary name beside the target (TemporaryPathBeside, created exclusively); Commit
// forces them to the disk and renames the file onto the target, replacing whatever is
// there (a link at the target is replaced, not followed). A file destroyed without
// Commit is removed, so the target is never touched by a write that failed.
class TAtomicFile : public TFile {
public:
    explicit TAtomicFile(const TPath& target);
    ~TAtomicFile() override;

    const TPath& GetTargetPath() const { return m_target; }
    // Throws TPath::Exception when the data cannot be forced to the disk or the file
    // cannot take the target's name; the temporary file is then removed.
    void Commit();

private:
    TPath m_target;
    bool m_finished = false;
};

// The file layer's checks; none of them throws.
bool FileExists(const TPath& path);
bool DirectoryExists(const TPath& path);
bool PathExists(const TPath& path);
// The running program's path, and the process's working directory.
TPath ExecutablePath();
TPath CurrentPath();

// The failure of a call on a file of this machine, `error` being the errno that call set,
// taken right after it (before any other call could change it). Throws the file layer's
// exception for `path` with that error: TPath::NotFoundOrUnmovable ("TFilesystem: ...")
// for a missing path, a plain TPath::Exception otherwise; "<operation> failed ...".
[[noreturn]] void ThrowPathError(const TString& operation, const TPath& path, int error);
// The same with the caller's own text and coded error, for a failure the caller reports
// in words of its own: a TPath::Exception with `error` and `path`, or, when no system
// call failed (`error` 0), a QorvaneException; `message` is the text either way.
[[noreturn]] void ThrowPathError(const TString& message, const TPath& path, int error, const TError::ErrorInfo& info);
