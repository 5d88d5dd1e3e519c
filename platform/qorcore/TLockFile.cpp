/*
 * Takes an exclusive flock in the constructor and gives it up in the destructor, so an object that
 * was constructed holds its lock until it is destroyed.
 */
#include "qorcore/TLockFile.h"

#include "qorcoreplatform/TFile.h"
#include "qorsys/OwnerOnlyFiles.h"
#include "qorsys/TFormat.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

TLockFile::TLockFile(const TPath& path) : m_path(path)
{
    m_fd = OwnerOnlyFiles::OpenForWriting(path.NativeBytes().c_str(), O_RDWR, OwnerOnlyFiles::IfExists::Keep);
    if (m_fd < 0)
        ThrowPathError(u"Opening lock file", path, errno);
    int rc;
    do {
        rc = ::flock(m_fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved before close, which may change errno. The descriptor is closed here because a
        // constructor that throws gets no destructor call.
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        if (error == EWOULDBLOCK)
            throw HeldElsewhere(TFormat(u"TLockFile: the lock file '%1' is held by another process", path.NativeString()));
        ThrowPathError(u"Locking file", path, error);
    }
}

TLockFile::~TLockFile()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}
