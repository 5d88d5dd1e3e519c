/*
 * Copies, removes and lists files directly on the POSIX calls, turning failures of listing into
 * TPath exceptions. Both listings open a directory through OpenDirectory, read it with
 * NextDirectoryEntry and choose names with HasExtension; the recursive one does this in a Walker
 * that lives for one call and carries the options, the output and the directories seen so far.
 * DirHandle closes a directory on every way out, exceptions included.
 */
#include "qorcore/FileOperations.h"

#include "qorcoreplatform/TFile.h"
#include "qorsys/TFormat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

namespace {

bool HasExtension(const QString& name, const std::vector<TString>& extensions, bool ignoreCase)
{
    const Qt::CaseSensitivity cs = ignoreCase ? Qt::CaseInsensitive : Qt::CaseSensitive;
    for (const TString& ext : extensions) {
        // The length test comes first so that the index of the dot cannot go below zero. For
        // "a.tar.gz" and "tar.gz" the index is 8 - 6 - 1 = 1, which is the dot; a file named just
        // "gz" does not match "gz".
        if (name.size() > ext.size() && name.endsWith(ext, cs) && name.at(name.size() - ext.size() - 1) == u'.')
            return true;
    }
    return false;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle OpenDirectory(const TPath& directory)
{
    DIR* d = ::opendir(directory.NativeBytes().c_str());
    if (!d)
        ThrowPathError(u"Listing directory", directory, errno);
    return DirHandle(d);
}

class Walker {
public:
    Walker(const std::vector<TString>& extensions, std::vector<TString>& out, bool ignoreCase, bool stopOnError,
           bool followSymlinks)
        : m_extensions(extensions), m_out(out), m_ignoreCase(ignoreCase), m_stopOnError(stopOnError),
          m_follow(followSymlinks)
    {
    }

    void Walk(const TPath& directory)
    {
        // stat follows links, so a link and its target give the same device and inode; m_visited
        // relies on that to end link cycles.
        struct stat st {};
        if (::stat(directory.NativeBytes().c_str(), &st) != 0) {
            Fail(directory, errno);
            return;
        }
        if (!m_visited.insert({st.st_dev, st.st_ino}).second)
            return; // reached again through a link: listed already
        DirHandle dir;
        try {
            dir = OpenDirectory(directory);
        } catch (const TPath::Exception&) {
            if (m_stopOnError)
                throw;
            return;
        }
        const int fd = ::dirfd(dir.get());
        std::vector<TPath> subdirectories;
        // Kept apart from m_out until the listing has ended, so a directory that fails halfway
        // adds nothing.
        std::vector<TString> files;
        for (;;) {
            const dirent* entry = nullptr;
            try {
                entry = NextDirectoryEntry(dir.get(), directory);
            } catch (const TPath::Exception&) {
                if (m_stopOnError)
                    throw;
                return; // skipped as one that cannot be opened: no part of it is taken for the whole
            }
            if (!entry)
                break;
            const char* raw = entry->d_name;
            if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
                continue;
            struct stat est {};
            if (::fstatat(fd, raw, &est, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // vanished while we listed
            // The first fstatat did not follow links, to learn whether the entry is one; the
            // second overwrites est with the target, so the type tests below see what the link
            // leads to.
            if (S_ISLNK(est.st_mode)) {
                if (!m_follow || ::fstatat(fd, raw, &est, 0) != 0)
                    continue; // not followed, or a dangling link
            }
            const TString name = TString::fromLocal8Bit(raw);
            if (S_ISDIR(est.st_mode))
                subdirectories.push_back(directory / TPath(name));
            else if (S_ISREG(est.st_mode) && HasExtension(name, m_extensions, m_ignoreCase))
                files.push_back((directory / TPath(name)).NativeString());
        }
        m_out.insert(m_out.end(), files.begin(), files.end());
        dir.reset(); // one open handle per level at most while descending
        for (const TPath& sub : subdirectories)
            Walk(sub);
    }

private:
    // Returns normally when errors are to be skipped, so the caller must leave the directory
    // itself.
    void Fail(const TPath& path, int error)
    {
        if (m_stopOnError)
            ThrowPathError(u"Listing directory", path, error);
    }

    const std::vector<TString>& m_extensions;
    std::vector<TString>& m_out;
    bool m_ignoreCase, m_stopOnError, m_follow;
    std::set<std::pair<dev_t, ino_t>> m_visited;
};

} // namespace

const dirent* NextDirectoryEntry(DIR* dir, const TPath& directory)
{
    // Whatever was called between two entries may have left errno set.
    errno = 0;
    // readdir returns null both at the end and on an error; only errno, cleared above, tells them
    // apart. The next call on `dir` may overwrite the entry, so its name must be copied before
    // reading on.
    const dirent* entry = ::readdir(dir);
    if (!entry && errno != 0)
        ThrowPathError(u"Listing directory", directory, errno);
    return entry;
}

void CopyFile(const TPath& from, const TPath& to, int options)
{
    if (!(options & FileCopyOption::Overwrite) && PathExists(to))
        throw TPath::Exception(TFormat(u"Copying '%1' failed: '%2' exists", from.NativeString(), to.NativeString()));
    TFile source(from, TFile::Mode::Read);
    TAtomicFile target(to);
    std::unique_ptr<char[]> buffer(new char[1 << 18]);
    for (;;) {
        const std::size_t n = source.Read(buffer.get(), 1 << 18);
        if (n == 0)
            break;
        target.Write(buffer.get(), n);
    }
    // Reached only after Read has returned 0; an exception in the loop skips it, so a partial copy
    // is not put in place.
    target.Commit();
}

bool RemovePath(const TPath& path)
{
    // remove would report ENOENT for an empty path, which the test below counts as success.
    if (path.IsEmpty())
        return false;
    return std::remove(path.NativeBytes().c_str()) == 0 || errno == ENOENT;
}

std::vector<TString> ListFiles(const TPath& directory, const std::vector<TString>& extensions, bool ignoreCase)
{
    std::vector<TString> files;
    DirHandle dir = OpenDirectory(directory);
    const int fd = ::dirfd(dir.get());
    while (const dirent* entry = NextDirectoryEntry(dir.get(), directory)) {
        struct stat st {};
        // Flag 0 follows links, so a link to a regular file is listed under its own name; "." and
        // ".." drop out as directories.
        if (::fstatat(fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        const TString name = TString::fromLocal8Bit(entry->d_name);
        if (HasExtension(name, extensions, ignoreCase))
            files.push_back((directory / TPath(name)).NativeString());
    }
    return files;
}

void ListFilesRecursively(const TPath& directory, const std::vector<TString>& extensions, std::vector<TString>& out,
                          bool ignoreCase, bool stopOnError, bool followSymlinks)
{
    Walker(extensions, out, ignoreCase, stopOnError, followSymlinks).Walk(directory);
}
