#include "qorcore/TDirectoryLocks.h"

#include "qorsys/TFormat.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

namespace {

struct OpenDirectory {
    dev_t device;
    ino_t inode;
    int fd;
    TPath path;
};

bool SameDirectory(const OpenDirectory& a, const OpenDirectory& b)
{
    return a.device == b.device && a.inode == b.inode;
}

bool LockHeldElsewhere(int fd)
{
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 && errno == EWOULDBLOCK;
}

} // namespace

TDirectoryLocks::TDirectoryLocks(const std::vector<TPath>& directories)
{
    std::vector<OpenDirectory> opened;
    for (const TPath& directory : directories) {
        const int fd = ::open(directory.NativeBytes().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0)
            opened.push_back({st.st_dev, st.st_ino, fd, directory});
        else
            ::close(fd);
    }
    // In the directories' own order, each once: a second descriptor of one directory would
    // find the first one's lock in its way.
    std::sort(opened.begin(), opened.end(), [](const OpenDirectory& a, const OpenDirectory& b) {
        return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
    });
    std::vector<OpenDirectory> each;
    for (const OpenDirectory& directory : opened) {
        if (!each.empty() && SameDirectory(directory, each.back()))
            ::close(directory.fd);
        else
            each.push_back(directory);
    }
    for (const OpenDirectory& directory : each)
        m_fds.push_back(directory.fd);
    for (const OpenDirectory& directory : each) {
        if (!LockHeldElsewhere(directory.fd))
            continue;
        Release();
        throw TPath::Exception(
            TFormat(u"TLockFile: the directory '%1' is locked by another process", directory.path.NativeString()));
    }
}

TDirectoryLocks::~TDirectoryLocks()
{
    Release();
}

void TDirectoryLocks::Release()
{
    for (const int fd : m_fds)
        ::close(fd); // a lock goes with the last descriptor of its open directory
    m_fds.clear();
}
