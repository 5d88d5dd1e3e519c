#pragma once
// A file-system facade for tests that fails on demand: a new file cannot be opened,
// stops accepting bytes part-way (a write error after a partial write), or lies on a
// full disk (ENOSPC); forcing to the disk, renaming or removing fails.
// A test may also act in the moment between a zip's choice of files and its writing.
// Everything else, and every operation while no fault is set, is the real facade.
// Install with Singleton<Filesystem>::SetTestInstance.

#include "Filesystem.h"
#include "qorcoreplatform/TFile.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qortest {

class FaultInjectingFilesystem : public QorErrorReporting::Filesystem {
public:
    enum class Fault { None, OpenFails, WriteFailsPartWay, DiskFull, SyncFails, RenameFails, RemoveFails, RemoveThrows };

    Fault fault = Fault::None;
    // Bytes that a file with WriteFailsPartWay takes before it fails.
    std::size_t bytesBeforeWriteError = 8;
    // New files opened as usual before the fault of the file kinds starts (counted in
    // `written`): a run that stops after that many saves.
    std::size_t writesBeforeFault = 0;
    // When not empty, the file kinds and renames fail only for paths whose text contains it.
    std::string faultOnlyFor;
    // Called with the files of each zip just before the zip is written (another process
    // deleting one of them meanwhile, say).
    std::function<void(const std::set<TPath>& files)> beforeZip;
    // Paths the facade was asked to write and to rename to, in call order.
    std::vector<TPath> written;
    std::vector<TPath> renamedTo;

    std::unique_ptr<TFile> CreateNewFile(const TPath& path) override
    {
        written.push_back(path);
        if (written.size() <= writesBeforeFault ||
            (!faultOnlyFor.empty() && path.ToUtf8().find(faultOnlyFor) == std::string::npos))
            return Filesystem::CreateNewFile(path);
        switch (fault) {
        case Fault::OpenFails:
            // No error number: a refusal that no system call made.
            throw TPath::Exception(u"Open failed for '" + path.NativeString() + u"'");
        case Fault::DiskFull:
            return std::make_unique<FailingFile>(path, 0, ENOSPC);
        case Fault::WriteFailsPartWay:
            return std::make_unique<FailingFile>(path, bytesBeforeWriteError, EIO);
        default:
            return Filesystem::CreateNewFile(path);
        }
    }

    bool ZipFiles(const TPath& archive, const std::set<TPath>& files,
                  std::map<TPath, QorErrorReporting::FileStamp>* taken = nullptr) override
    {
        if (beforeZip)
            beforeZip(files);
        return Filesystem::ZipFiles(archive, files, taken);
    }

    void SyncFile(const TPath& path) override
    {
        if (fault == Fault::SyncFails)
            throw TPath::Exception(u"Sync failed for '" + path.NativeString() + u"': Input/output error");
        Filesystem::SyncFile(path);
    }

    // Called with the name each rename is about to give, before anything else is done.
    std::function<void(const TPath& to)> beforeRename;
    // The error a refused rename carries (0: none, as a failure of no system call).
    int renameError = 0;
    void RenamePath(const TPath& from, const TPath& to) override
    {
        if (beforeRename)
            beforeRename(to);
        renamedTo.push_back(to);
        if (fault == Fault::RenameFails &&
            (faultOnlyFor.empty() || to.ToUtf8().find(faultOnlyFor) != std::string::npos))
            throw TPath::Exception(u"TFilesystem: cannot move '" + from.NativeString() + u"'", renameError,
                                   to.NativeString());
        Filesystem::RenamePath(from, to);
    }

    // Paths whose text was loaded, in call order.
    std::vector<TPath> read;
    // Called with each path whose text is about to be loaded: a test may throw there, as a
    // read that fails does.
    std::function<void(const TPath& path)> beforeRead;
    // When not empty, a file whose path text contains it cannot be read: loading its text, or
    // its CRC-32, fails as the system's refusal to open it does (EACCES).
    std::string unreadable;
    TString LoadTextFile(const TPath& path) override
    {
        read.push_back(path);
        if (beforeRead)
            beforeRead(path);
        RefuseUnreadable(path);
        return Filesystem::LoadTextFile(path);
    }
    std::uint32_t Crc32Of(const TPath& path) override
    {
        RefuseUnreadable(path);
        return Filesystem::Crc32Of(path);
    }

    bool RemovePath(const TPath& path) override
    {
        if (fault == Fault::RemoveFails)
            return false;
        if (fault == Fault::RemoveThrows)
            throw TPath::Exception(u"Permission denied: '" + path.NativeString() + u"'");
        return Filesystem::RemovePath(path);
    }

private:
    void RefuseUnreadable(const TPath& path) const
    {
        if (!unreadable.empty() && path.ToUtf8().find(unreadable) != std::string::npos)
            throw TPath::Exception(u"Opening file failed for '" + path.NativeString() + u"': Permission denied", EACCES,
                                   path.NativeString());
    }

    // A new file that takes the first `limit` bytes and then fails every write with `error`.
    class FailingFile : public TFile {
    public:
        FailingFile(const TPath& path, std::size_t limit, int error)
            : TFile(path, TFile::Mode::CreateNew), m_left(limit), m_error(error)
        {
        }
        void Write(const void* buffer, std::size_t size) override
        {
            const std::size_t taken = std::min(size, m_left);
            TFile::Write(buffer, taken);
            m_left -= taken;
            if (taken < size)
                ThrowPathError(u"Write", GetPath(), m_error);
        }

    private:
        std::size_t m_left;
        int m_error;
    };
};

} // namespace qortest
