#pragma once
// Exclusive locks on directories that other processes work in (the product's dump
// directories), held for the object's lifetime. A directory is locked through a lock file
// in a directory of this user's own, named after the locked directory's device and inode:
// two processes of this user meet at the same lock by whatever names they reach the
// directory, and nothing of the lock lies in the directory itself, so that no other user
// who may read it can take the lock or hold it.
//
// The lock directory is made (0700) when missing and refused when it is a link, belongs
// to another user or others may write to it, or when another user could replace it: a
// directory its name is looked up in (above it, and where a link on the way lies) belongs
// to another user than this one or root, or another user may write to it (every user, a
// user or group its access list names, or a group with other members than this account
// and root) and it is not sticky. Lock files are taken by flock(2), checked to be still the file of their name once
// taken, and removed only while locked: those of directories no run has locked for
// kUnusedDays days are pruned, so the lock directory holds about as many files as there are
// directories in use. A run that meets such a file held by a run pruning it waits for that
// (a few seconds at most) instead of taking it for a lock held elsewhere.

#include "qorcoreplatform/TPath.h"

#include <vector>

class TDirectoryLocks {
public:
    static constexpr int kUnusedDays = 30;

    // Locks every directory of `directories` that exists, each once however many names
    // lead to it, in an order of their own (not the list's), so that two processes asking
    // for overlapping lists meet at the same first lock. Throws TLockFile::HeldElsewhere
    // when another process holds one of them; none is held then. A path with no directory
    // behind it (missing, or no directory) is passed over: there is nothing there to work
    // on. A lock directory that cannot be made, opened or trusted, or a lock file that
    // cannot be made there (a full disk), throws the file layer's TPath::Exception, whose
    // text names the directory refused and why.
    TDirectoryLocks(const std::vector<TPath>& directories, const TPath& lockDirectory);
    ~TDirectoryLocks();
    TDirectoryLocks(const TDirectoryLocks&) = delete;
    TDirectoryLocks& operator=(const TDirectoryLocks&) = delete;

private:
    void Release();

    std::vector<int> m_fds;
};
