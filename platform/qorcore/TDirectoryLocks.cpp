#include "qorcore/TDirectoryLocks.h"

#include "qorcore/PathUtils.h"
#include "qorcore/TLockFile.h"
#include "qorcoreplatform/TFile.h"
#include "qorsys/OwnerOnlyFiles.h"
#include "qorsys/TFormat.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kLockSuffix = ".lock";

using DirectoryId = std::pair<dev_t, ino_t>;

// "<device>-<inode>.lock", both in decimal.
std::string LockFileName(const DirectoryId& id)
{
    return std::to_string(std::uint64_t(id.first)) + "-" + std::to_string(std::uint64_t(id.second)) + kLockSuffix;
}

bool IsLockFileName(const std::string& name)
{
    const std::size_t suffix = name.size() - std::min(name.size(), std::strlen(kLockSuffix));
    if (name.compare(suffix, std::string::npos, kLockSuffix) != 0)
        return false;
    const std::string id = name.substr(0, suffix);
    const std::size_t dash = id.find('-');
    const auto digits = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit((unsigned char)c); });
    };
    return dash != std::string::npos && digits(id.substr(0, dash)) && digits(id.substr(dash + 1));
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// flock(2) without waiting; false with errno set when it was not taken.
bool Lock(int fd)
{
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

[[noreturn]] void ThrowNotOwn(const TPath& lockDirectory)
{
    throw TPath::Exception(TFormat(u"The lock directory '%1' is not this account's own (a directory of this user that "
                                   u"no one else may write to, not a link); no lock is taken there.",
                                   lockDirectory.NativeString()),
                           EACCES, lockDirectory.NativeString());
}

// Whether the group `gid` has a member other than the account `uid` and root (who may replace
// anything anyway): named in the group's entry, or an account whose own group it is. A group
// that cannot be looked up counts as having others: only what is known to be the account's
// alone is.
bool GroupHasOtherMembers(gid_t gid, uid_t uid)
{
    std::vector<char> buffer(1 << 16);
    struct passwd account {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &account, buffer.data(), buffer.size(), &found) != 0 || !found)
        return true;
    const std::string accountName = account.pw_name;
    std::string rootName;
    if (::getpwuid_r(0, &account, buffer.data(), buffer.size(), &found) == 0 && found)
        rootName = account.pw_name;
    std::vector<char> groupBuffer(1 << 16);
    struct group entry {};
    struct group* group = nullptr;
    const int error = ::getgrgid_r(gid, &entry, groupBuffer.data(), groupBuffer.size(), &group);
    if (error != 0)
        return true;
    if (group)
        for (char** member = group->gr_mem; *member; ++member)
            if (accountName != *member && rootName != *member)
                return true;
    // Accounts whose own group it is are members without being named in it.
    bool others = false;
    ::setpwent();
    struct passwd other {};
    for (struct passwd* next = nullptr; !others && ::getpwent_r(&other, buffer.data(), buffer.size(), &next) == 0 && next;)
        others = next->pw_gid == gid && next->pw_uid != uid && next->pw_uid != 0;
    ::endpwent();
    return others;
}

// Whether the directory at `path` carries an access list: its group bits are then the most
// that any user or group the list names may do, not what its group may.
bool HasAccessList(const std::string& path)
{
    if (::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0)
        return true;
    // Not known to have none: only what is known to be closed to others is.
    return errno != ENODATA && errno != ENOTSUP;
}

// Why another user could replace what lies below the directory `path` (empty when no one
// can): it belongs to another user than this one or root, or another user may write to it
// (every user, those its access list names, or a group with other members than this
// account) and it is not sticky.
std::string WhyOthersCouldReplaceBelow(const std::string& path, uid_t uid)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "the directory '" + path + "' on its way cannot be examined: " + std::strerror(errno);
    if (st.st_uid != uid && st.st_uid != 0)
        return "the directory '" + path + "' on its way belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & S_ISVTX) != 0)
        return {}; // only an entry's owner may remove or rename it there
    if ((st.st_mode & S_IWOTH) != 0)
        return "every user may write to the directory '" + path + "' on its way, which is not sticky";
    if ((st.st_mode & S_IWGRP) == 0)
        return {};
    if (HasAccessList(path))
        return "the access list of the directory '" + path + "' on its way may let other users write to it, and it "
               "is not sticky";
    if (GroupHasOtherMembers(st.st_gid, uid))
        return "the group (gid " + std::to_string(st.st_gid) + ") of the directory '" + path +
               "' on its way may write to it, is not sticky and has other members than this account";
    return {};
}

// Why another user could put a directory of their own where `directory` is (empty when no
// one can; see WhyOthersCouldReplaceBelow): each directory its name is looked up in, the
// one that holds a link on the way (its name as given) as well as those above where it
// leads (links resolved); the text names the directory.
std::string WhyOthersCouldReplace(const std::string& directory)
{
    char resolved[PATH_MAX];
    if (!::realpath(directory.c_str(), resolved))
        return "the directory '" + directory + "' cannot be examined: " + std::strerror(errno);
    std::vector<std::string> onTheWay;
    const auto above = [&](std::string path) {
        while (path != "/") {
            const std::size_t slash = path.rfind('/');
            path = slash == 0 ? "/" : path.substr(0, slash);
            onTheWay.push_back(path);
        }
    };
    above(resolved);
    // Where a link on the way lies: above the name as given, resolved up to there.
    for (std::size_t slash = directory.find('/', 1); directory.front() == '/' && slash != std::string::npos;
         slash = directory.find('/', slash + 1))
        if (::realpath(directory.substr(0, slash).c_str(), resolved))
            onTheWay.push_back(resolved);
    const uid_t uid = ::geteuid();
    std::set<std::string> checked;
    for (const std::string& path : onTheWay)
        if (checked.insert(path).second)
            if (std::string why = WhyOthersCouldReplaceBelow(path, uid); !why.empty())
                return why;
    return {};
}

// The lock directory, made when missing, opened and checked: a directory of this user
// that no one else may write to, reached without a link at its name, in directories where
// no one else can replace it. Checked on the descriptor too, so that nothing put there
// between the look and the open is trusted.
int OpenLockDirectory(const TPath& lockDirectory)
{
    CreateDirectory(lockDirectory);
    const std::string native = lockDirectory.NativeBytes();
    if (!OwnerOnlyFiles::IsPrivateDirectory(native.c_str()))
        ThrowNotOwn(lockDirectory);
    if (const std::string why = WhyOthersCouldReplace(native); !why.empty())
        throw TPath::Exception(TFormat(u"The lock directory '%1' is refused: another user could replace it, as %2; no "
                                       u"lock is taken there.",
                                       lockDirectory.NativeString(), TString::fromUtf8(why.c_str())),
                               EACCES, lockDirectory.NativeString());
    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        ThrowPathError(u"Opening lock directory", lockDirectory, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        ThrowNotOwn(lockDirectory);
    }
    return fd;
}

// Whether a lock file was last taken kUnusedDays or more ago: what pruning removes.
bool UnusedForLong(const struct stat& st)
{
    return S_ISREG(st.st_mode) &&
           st.st_mtime < std::time(nullptr) - std::time_t(TDirectoryLocks::kUnusedDays) * 24 * 3600;
}

// How long a lock file that another process holds while it is unused for long is waited for.
constexpr int kPruningWaitMs = 5000;
constexpr int kPruningPollMs = 10;

// Locks `fd`, a lock file that another process holds, once that process is found to be only
// pruning it: a run marks its lock file used as it takes it, so a file held while unused for
// long is held by a run that checks whether to remove it, for a moment. True once locked;
// false (errno EWOULDBLOCK) when a run holds it, or still does after the wait.
bool LockOncePruned(int fd)
{
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !UnusedForLong(st)) {
            errno = EWOULDBLOCK;
            return false;
        }
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > kPruningWaitMs) {
            errno = EWOULDBLOCK;
            return false;
        }
        const struct timespec pause {0, kPruningPollMs * 1000000L};
        ::nanosleep(&pause, nullptr);
        if (Lock(fd))
            return true;
        if (errno != EWOULDBLOCK)
            return false;
    }
}

// The lock file `name` in the lock directory `dirFd`, made when missing and locked; -1
// when another process holds it. Once locked it must still be the file of its name: a
// run that prunes it removes it only while holding it, and the file that has the name
// then is the one to take.
int TakeLockFile(int dirFd, const std::string& name, const TPath& lockDirectory)
{
    const TPath path = lockDirectory / TPath::FromNative(name);
    for (;;) {
        const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, OwnerOnlyFiles::kFileMode);
        if (fd < 0)
            ThrowPathError(u"Opening lock file", path, errno);
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            throw TPath::Exception(TFormat(u"The lock file '%1' is not a regular file.", path.NativeString()), EINVAL,
                                   path.NativeString());
        }
        if (!Lock(fd) && !(errno == EWOULDBLOCK && LockOncePruned(fd))) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return -1;
            ThrowPathError(u"Locking file", path, error);
        }
        struct stat named {};
        if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, opened)) {
            ::futimens(fd, nullptr); // in use now: not to be pruned
            return fd;
        }
        ::close(fd);
    }
}

// Removes the lock files that no run has taken for kUnusedDays days, each only while
// holding it; those of `inUse` stay.
void PruneUnused(int dirFd, const std::set<std::string>& inUse)
{
    const int listing = ::dup(dirFd);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat named {};
        if (!IsLockFileName(name) || inUse.count(name) ||
            ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !UnusedForLong(named))
            continue;
        const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        if (Lock(fd) && ::fstat(fd, &opened) == 0 && UnusedForLong(opened) &&
            ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, opened))
            ::unlinkat(dirFd, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(dir);
}

} // namespace

TDirectoryLocks::TDirectoryLocks(const std::vector<TPath>& directories, const TPath& lockDirectory)
{
    // In the directories' own order, each once: two names of one directory are one lock.
    std::map<DirectoryId, TPath> each;
    for (const TPath& directory : directories) {
        struct stat st {};
        if (::stat(directory.NativeBytes().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            each.emplace(DirectoryId(st.st_dev, st.st_ino), directory);
    }
    if (each.empty())
        return;
    const int dirFd = OpenLockDirectory(lockDirectory);
    std::set<std::string> taken;
    try {
        for (const auto& [id, directory] : each) {
            const std::string name = LockFileName(id);
            const int fd = TakeLockFile(dirFd, name, lockDirectory);
            if (fd < 0)
                throw TLockFile::HeldElsewhere(
                    TFormat(u"TLockFile: the directory '%1' is locked by another process", directory.NativeString()));
            m_fds.push_back(fd);
            taken.insert(name);
        }
    } catch (...) {
        Release();
        ::close(dirFd);
        throw;
    }
    PruneUnused(dirFd, taken);
    ::close(dirFd);
}

TDirectoryLocks::~TDirectoryLocks()
{
    Release();
}

void TDirectoryLocks::Release()
{
    for (const int fd : m_fds)
        ::close(fd); // a lock goes with the last descriptor of its open file
    m_fds.clear();
}
