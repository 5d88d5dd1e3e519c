#pragma once
// A file-system facade for tests that fails on demand: the output stream cannot be
// opened, stops accepting bytes part-way (a write error after a partial write), or
// writes to a full disk (/dev/full); forcing to the disk, renaming or removing fails.
// A test may also act in the moment between a zip's choice of files and its writing.
// Everything else, and every operation while no fault is set, is the real facade.
// Install with Singleton<Filesystem>::SetTestInstance.

#include "Filesystem.h"

#include <cstddef>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

namespace qortest {

class FaultInjectingFilesystem : public QorErrorReporting::Filesystem {
public:
    enum class Fault { None, OpenFails, WriteFailsPartWay, DiskFull, SyncFails, RenameFails, RemoveFails, RemoveThrows };

    Fault fault = Fault::None;
    // Bytes that a stream with WriteFailsPartWay takes before it fails.
    std::size_t bytesBeforeWriteError = 8;
    // Output streams opened as usual before the fault of the stream kinds starts (counted
    // in `written`): a run that stops after that many saves.
    std::size_t writesBeforeFault = 0;
    // When not empty, the stream kinds and renames fail only for paths whose text contains it.
    std::string faultOnlyFor;
    // Called with the files of each zip just before the zip is written (another process
    // deleting one of them meanwhile, say).
    std::function<void(const std::set<TPath>& files)> beforeZip;
    // Paths the facade was asked to write and to rename to, in call order.
    std::vector<TPath> written;
    std::vector<TPath> renamedTo;

    std::shared_ptr<std::ofstream> GetFileOutStream(const TPath& path) override
    {
        written.push_back(path);
        if (written.size() <= writesBeforeFault ||
            (!faultOnlyFor.empty() && path.ToUtf8().find(faultOnlyFor) == std::string::npos))
            return Filesystem::GetFileOutStream(path);
        switch (fault) {
        case Fault::OpenFails: {
            auto stream = std::make_shared<std::ofstream>();
            stream->setstate(std::ios::failbit);
            return stream;
        }
        case Fault::DiskFull:
            return std::make_shared<std::ofstream>("/dev/full");
        case Fault::WriteFailsPartWay: {
            auto stream = Filesystem::GetFileOutStream(path);
            m_cutOff = std::make_unique<CutOffBuffer>(stream->rdbuf(), bytesBeforeWriteError);
            static_cast<std::ostream&>(*stream).rdbuf(m_cutOff.get());
            return stream;
        }
        default:
            return Filesystem::GetFileOutStream(path);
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
    TString LoadTextFile(const TPath& path) override
    {
        read.push_back(path);
        return Filesystem::LoadTextFile(path);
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
    // Passes the first `limit` bytes to the file, then refuses every further byte.
    class CutOffBuffer : public std::streambuf {
    public:
        CutOffBuffer(std::streambuf* file, std::size_t limit) : m_file(file), m_left(limit) {}

    protected:
        std::streamsize xsputn(const char* s, std::streamsize n) override
        {
            const std::streamsize taken = std::min<std::streamsize>(n, std::streamsize(m_left));
            m_left -= std::size_t(taken);
            return m_file->sputn(s, taken);
        }
        int_type overflow(int_type c) override
        {
            if (traits_type::eq_int_type(c, traits_type::eof()) || m_left == 0)
                return traits_type::eof();
            --m_left;
            return m_file->sputc(traits_type::to_char_type(c));
        }
        int sync() override { return m_file->pubsync(); }

    private:
        std::streambuf* m_file;
        std::size_t m_left;
    };

    std::unique_ptr<CutOffBuffer> m_cutOff;
};

} // namespace qortest
