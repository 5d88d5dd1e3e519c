#include "WriteBehind.h"

#include "qorcoreplatform/TFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace QorErrorReporting {

WriteBehind::WriteBehind(int fd, TPath path) : m_path(std::move(path)), m_fd(fd), m_active(fd >= 0) {}

WriteBehind::WriteBehind(TPath path) : m_path(std::move(path))
{
    do {
        m_fd = ::open(m_path.NativeBytes().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (m_fd < 0 && errno == EINTR);
    m_ownsFd = m_active = m_fd >= 0;
}

WriteBehind::~WriteBehind()
{
    if (m_ownsFd)
        ::close(m_fd);
}

void WriteBehind::Wrote(std::uint64_t bytes)
{
    m_written += bytes;
    while (m_active && m_written - m_handedOver >= kWindowBytes) {
        constexpr std::uint64_t kBehind = kWindowBytes * kWindowsInFlight;
        if (m_handedOver >= kBehind &&
            !HandOver(m_handedOver - kBehind,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
            return;
        if (!HandOver(m_handedOver, SYNC_FILE_RANGE_WRITE))
            return;
        m_handedOver += kWindowBytes;
    }
}

bool WriteBehind::HandOver(std::uint64_t offset, unsigned flags)
{
    while (::sync_file_range(m_fd, off_t(offset), off_t(kWindowBytes), flags) != 0) {
        if (errno == EINTR)
            continue;
        // A failed write of the file's data is reported once, to whoever waits for it
        // first: when that is here, the file must fail here, for the final sync will not
        // hear of it again.
        if (errno == EIO || errno == ENOSPC || errno == EDQUOT)
            ThrowPathError(u"Write", m_path, errno);
        // A file system that cannot do this gets everything written at the final sync.
        m_active = false;
        return false;
    }
    return true;
}

} // namespace QorErrorReporting
