#include "qorsys/OwnerOnlyFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OwnerOnlyFiles {

namespace {

int OpenRetryingOnSignal(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void CloseKeepingErrno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

// An existing file, opened without blocking on a pipe and checked before anything is
// changed in it.
int OpenExisting(const char* path, int flags, IfExists existing)
{
    const int fd = OpenRetryingOnSignal(path, flags | O_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        CloseKeepingErrno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    if (fcntl(fd, F_SETFL, (flags & O_APPEND)) != 0 || (existing == IfExists::Truncate && ftruncate(fd, 0) != 0)) {
        CloseKeepingErrno(fd);
        return -1;
    }
    return fd;
}

} // namespace

int OpenForWriting(const char* path, int access, IfExists existing)
{
    const int flags = (access & (O_WRONLY | O_RDWR | O_APPEND)) | O_CLOEXEC | O_NOFOLLOW;
    // A name that vanishes between the two attempts is tried again, a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // O_EXCL: a link at the name, even a dangling one, counts as existing.
        const int fd = OpenRetryingOnSignal(path, flags | O_CREAT | O_EXCL, kFileMode);
        if (fd >= 0) {
            // The umask can only take bits away; one that takes the owner's leaves a
            // file that its owner could not write again.
            if (fchmod(fd, kFileMode) != 0) {
                CloseKeepingErrno(fd);
                unlink(path);
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST || existing == IfExists::Fail)
            return -1;
        const int opened = OpenExisting(path, flags, existing);
        if (opened >= 0 || errno != ENOENT)
            return opened;
    }
    errno = EEXIST;
    return -1;
}

int MakeDirectory(const char* path)
{
    if (mkdir(path, kDirectoryMode) != 0) {
        const int error = errno;
        struct stat st{};
        if (error == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        errno = error == EEXIST ? ENOTDIR : error;
        return -1;
    }
    // As for files, the umask must not leave the owner without rights. Not through a link:
    // in a shared parent the new name may have been taken over since.
    return fchmodat(AT_FDCWD, path, kDirectoryMode, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : -1;
}

bool IsPrivateDirectory(const char* path)
{
    struct stat st{};
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace OwnerOnlyFiles
