#include "Filesystem.h"

#include "ZipFile.h"
#include "qorcore/FileOperations.h"
#include "qorcore/PathUtils.h"
#include "qorcoreplatform/TFile.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace QorErrorReporting {

namespace {

std::set<TPath> ToPathSet(const std::vector<TString>& texts)
{
    std::set<TPath> paths;
    for (const TString& text : texts)
        paths.insert(TPath(text));
    return paths;
}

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

std::set<TPath> Filesystem::ListFilesRecursively(const TPath& directory, const std::vector<TString>& extensions,
                                                 bool ignoreCase, bool stopOnError, bool followSymlinks)
{
    std::vector<TString> files;
    ::ListFilesRecursively(directory, extensions, files, ignoreCase, stopOnError, followSymlinks);
    return ToPathSet(files);
}

bool Filesystem::ZipFiles(const TPath& archive, const std::set<TPath>& files)
{
    // Written under a temporary name beside the archive and renamed into place only
    // when complete and on the disk, so the archive's name never holds a partial zip.
    const TPath temporary = TemporaryPathBeside(archive, u"partial");
    ZipFile zip;
    if (!zip.Open(temporary.NativeString()))
        return false;
    try {
        for (const TPath& file : files)
            zip.Add(file.NativeString());
        zip.Close();
        TFile(temporary, TFile::Mode::Read).Sync();
        ::RenamePath(temporary, archive);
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

bool Filesystem::RemovePath(const TPath& path)
{
    return ::RemovePath(path);
}

} // namespace QorErrorReporting
