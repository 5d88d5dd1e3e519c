/*
 * Wraps path and file system calls so that a failure becomes an exception that names the path.
 * CreateDirectory makes missing parents by calling itself, while LastWriteTime and FileSize share
 * StatOrThrow, which follows symbolic links.
 */
#include "qorcore/PathUtils.h"

#include "qorsys/OwnerOnlyFiles.h"
#include "qorsys/TFormat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

TPath JoinPath(const TPath& base, const TPath& component)
{
    return base / component;
}

void CreateDirectory(const TPath& path)
{
    if (path.IsEmpty() || DirectoryExists(path))
        return;
    const TPath parent = path.Parent();
    // The recursion ends at an existing directory, an empty path or a path that is its own parent.
    // For /a/b/c with only /a present, /a/b is made first and then /a/b/c.
    if (!parent.IsEmpty() && !(parent == path))
        CreateDirectory(parent);
    if (OwnerOnlyFiles::MakeDirectory(path.NativeBytes().c_str()) < 0) {
        if (errno == ENOTDIR && PathExists(path))
            throw TPath::Exception(
                TFormat(u"Creating directory failed for '%1': a file of that name exists", path.NativeString()));
        ThrowPathError(u"Creating directory", path, errno);
    }
}

void RefuseNonDirectory(const TPath& path, const TString& what)
{
    if (path.IsEmpty() || DirectoryExists(path) || !PathExists(path))
        return;
    throw TPath::Exception(TFormat(u"The %1 '%2' is not a directory.", what, path.NativeString()), ENOTDIR,
                           path.NativeString());
}

TPath TemporaryDirectory()
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return (tmp && *tmp) ? TPath::FromNative(tmp) : TPath(u"/tmp");
}

void RenamePath(const TPath& from, const TPath& to)
{
    if (std::rename(from.NativeBytes().c_str(), to.NativeBytes().c_str()) == 0)
        return;
    // Saved at once, because the conversions and formatting below may change errno.
    const int error = errno;
    throw TPath::NotFoundOrUnmovable(TFormat(u"TFilesystem: cannot move '%1' to '%2': %3", from.NativeString(),
                                             to.NativeString(), TString::fromUtf8(std::strerror(error))),
                                     error, to.NativeString());
}

void DeleteFile(const TPath& path)
{
    if (::unlink(path.NativeBytes().c_str()) != 0 && errno != ENOENT)
        ThrowPathError(u"Deleting file", path, errno);
}

namespace {
struct stat StatOrThrow(const TPath& path)
{
    struct stat st {};
    if (::stat(path.NativeBytes().c_str(), &st) != 0)
        ThrowPathError(u"Reading file information", path, errno);
    return st;
}
} // namespace

DateTime LastWriteTime(const TPath& path)
{
    const struct stat st = StatOrThrow(path);
    // Only whole seconds are passed on; the nanoseconds of the file's time are dropped.
    return DateTime::FromUnixTime(st.st_mtim.tv_sec, false);
}

std::uint64_t FileSize(const TPath& path)
{
    return std::uint64_t(StatOrThrow(path).st_size);
}
