#pragma once
// Hands a file's data to the disk while the file is still being written, so that the disk
// writes while the writer goes on producing (reading, compressing, encrypting) instead of
// everything waiting for one sync at the end. The data goes to the disk in windows of
// kWindowBytes as they fill up; before a new window starts, the writer waits until the one
// kWindowsInFlight behind it is on the disk, so that a disk slower than the writer paces it
// and the file's unwritten data in memory stays bounded. Durability still comes from the
// file's final sync: this only leaves that sync little to do.

#include "qorcoreplatform/TPath.h"

#include <cstddef>
#include <cstdint>

namespace QorErrorReporting {

class WriteBehind {
public:
    static constexpr std::uint64_t kWindowBytes = 8 * 1024 * 1024;
    static constexpr std::uint64_t kWindowsInFlight = 4;

    // Over a descriptor of the file that stays open while this object is used (not owned).
    WriteBehind(int fd, TPath path);
    // Over a descriptor of its own on the file at `path`, opened for reading: the disk
    // writes a file's data whichever descriptor wrote it. When the file cannot be opened
    // nothing is handed to the disk early (the final sync still writes everything).
    explicit WriteBehind(TPath path);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Tells that `bytes` more have been written to the file. Throws TPath::Exception when
    // the disk reports that writing the file's data failed: such a failure is then
    // reported here and nowhere else.
    void Wrote(std::uint64_t bytes);

private:
    // Hands the window at `offset` to the disk with the sync_file_range flags; false when
    // the file system cannot, which ends writing behind for this file.
    bool HandOver(std::uint64_t offset, unsigned flags);

    TPath m_path;
    int m_fd = -1;
    bool m_ownsFd = false;
    bool m_active = false;
    std::uint64_t m_written = 0;
    std::uint64_t m_handedOver = 0; // bytes from the start handed to the disk
};

} // namespace QorErrorReporting
