#pragma once
// Exclusive locks on directories themselves, held for the object's lifetime: flock(2) on
// each directory opened read-only, so that nothing is written into it. Two runs that would
// work on one directory (by whatever name they reach it) cannot hold it at once.

#include "qorcoreplatform/TPath.h"

#include <vector>

class TDirectoryLocks {
public:
    // Locks every directory of `directories` that exists, each once however many names
    // lead to it, in an order of their own (not the list's), so that two processes asking
    // for overlapping lists meet at the same first directory. Throws TPath::Exception
    // starting "TLockFile: " when another process holds one of them; none is held then.
    // A directory that is missing or cannot be opened is passed over: there is nothing
    // there to work on, and its listing reports why.
    explicit TDirectoryLocks(const std::vector<TPath>& directories);
    ~TDirectoryLocks();
    TDirectoryLocks(const TDirectoryLocks&) = delete;
    TDirectoryLocks& operator=(const TDirectoryLocks&) = delete;

private:
    void Release();

    std::vector<int> m_fds;
};
