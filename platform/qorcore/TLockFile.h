#pragma once
// An exclusive lock held for the object's lifetime: flock(2) on a file that is
// created (owner-only) when missing and never deleted (deleting it would let two
// holders in). A link at the path is refused, not followed.

#include "qorcoreplatform/TPath.h"

class TLockFile {
public:
    // Another process holds the lock: what the driver reports as another instance running.
    // The text starts "TLockFile: ".
    class HeldElsewhere : public TPath::Exception {
    public:
        using TPath::Exception::Exception;
    };

    // Throws HeldElsewhere when another process holds it.
    explicit TLockFile(const TPath& path);
    ~TLockFile();
    TLockFile(const TLockFile&) = delete;
    TLockFile& operator=(const TLockFile&) = delete;

    const TPath& GetPath() const { return m_path; }

private:
    TPath m_path;
    int m_fd = -1;
};
