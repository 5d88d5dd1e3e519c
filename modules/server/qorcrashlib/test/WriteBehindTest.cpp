// Writing behind only ever starts the disk early: data the disk reports lost fails the
// write, what the file system cannot do is left to the final sync, and the file's bytes are
// never changed either way. This binary is linked with --wrap=sync_file_range, so every
// sync_file_range of the library goes through the wrapper below, which fails on demand.

#include "WriteBehind.h"
#include "qorcoreplatform/TFile.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace QorErrorReporting;

extern "C" int __real_sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags);

namespace {

// From call number `failFrom` on (counting from 1), every call fails with `error`; with
// error 0 every call is the real one. Other tests of this binary meet the wrapper too, some
// from several threads, hence the atomics.
// The calls are recorded, window offset and flags, while `record` is set.
struct RangeSyncFaults {
    std::atomic<int> error{0};
    std::atomic<int> failFrom{0};
    std::atomic<int> calls{0};
    std::atomic<int> failed{0};
    std::atomic<bool> record{false};
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, unsigned>> recorded;
};
RangeSyncFaults g_faults;

// The offsets of the recorded calls that waited for the disk (or only started it).
std::vector<std::uint64_t> Recorded(bool waited)
{
    std::lock_guard lock(g_faults.mutex);
    std::vector<std::uint64_t> offsets;
    for (const auto& [offset, flags] : g_faults.recorded)
        if (((flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0) == waited)
            offsets.push_back(offset);
    return offsets;
}

// The offsets of the first `count` windows of a file.
std::vector<std::uint64_t> Windows(std::uint64_t count)
{
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t i = 0; i < count; ++i)
        offsets.push_back(i * WriteBehind::kWindowBytes);
    return offsets;
}

// Byte `at` of a test file: no window or write boundary repeats the bytes of another.
char PatternByte(std::uint64_t at)
{
    return char((at * 131 + at / 4099) & 0xff);
}

std::string Pattern(std::uint64_t from, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = PatternByte(from + i);
    return bytes;
}

// The offset of the first byte of `path` that differs from the pattern, or its size when
// every byte is as written.
std::uint64_t FirstWrongByte(const std::string& path)
{
    TFile in(TPath(path), TFile::Mode::Read);
    std::string block(1 << 20, '\0');
    std::uint64_t at = 0;
    for (std::size_t n; (n = in.Read(block.data(), block.size())) > 0; at += n)
        if (block.compare(0, n, Pattern(at, n)) != 0)
            for (std::size_t i = 0;; ++i)
                if (block[i] != PatternByte(at + i))
                    return at + i;
    return at;
}

} // namespace

extern "C" int __wrap_sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags)
{
    const int call = ++g_faults.calls;
    if (g_faults.record) {
        std::lock_guard lock(g_faults.mutex);
        g_faults.recorded.emplace_back(std::uint64_t(offset), flags);
    }
    const int error = g_faults.error;
    if (error != 0 && call >= g_faults.failFrom) {
        ++g_faults.failed;
        errno = error;
        return -1;
    }
    return __real_sync_file_range(fd, offset, bytes, flags);
}

TEST(WriteBehind, DiskErrorsFailTheWriteWhatCannotBeDoneFallsBackAndTheDataStaysWhole)
{
    qortest::TempDir dir;
    const std::uint64_t windows = WriteBehind::kWindowsInFlight + 2;
    const std::uint64_t total = windows * WriteBehind::kWindowBytes + 12345;
    // The first call that waits for a window to reach the disk: where a lost write shows.
    const int failFrom = int(WriteBehind::kWindowsInFlight) + 1;
    struct Case {
        int error;
        bool ownDescriptor; // the writer's descriptor, or one of its own opened by path
        bool failsTheWrite;
    } const cases[] = {
        {0, false, false},     {0, true, false},       {EIO, false, true},    {ENOSPC, true, true},
        {EDQUOT, false, true}, {EINVAL, true, false},  {ESPIPE, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = dir / ("case" + std::to_string(++n));
        SCOPED_TRACE(std::string(c.error ? std::strerror(c.error) : "no error") +
                     (c.ownDescriptor ? ", own descriptor" : ", the writer's descriptor"));
        g_faults.calls = 0;
        g_faults.failed = 0;
        {
            std::lock_guard lock(g_faults.mutex);
            g_faults.recorded.clear();
        }
        g_faults.failFrom = failFrom;
        g_faults.error = c.error;
        g_faults.record = true;

        TFile out(TPath(path), TFile::Mode::Write);
        WriteBehind behind = c.ownDescriptor ? WriteBehind(TPath(path)) : WriteBehind(out.Descriptor(), TPath(path));
        std::uint64_t written = 0;
        std::string thrown;
        while (written < total && thrown.empty()) {
            // Writes of an odd size, so that windows end inside them.
            const std::size_t size = std::size_t(std::min<std::uint64_t>(total - written, (1 << 20) - 7));
            out.Write(Pattern(written, size).data(), size);
            written += size;
            try {
                behind.Wrote(size);
            } catch (const TPath::Exception& e) {
                thrown = e.GetMessage().toStdString();
            }
        }
        const int calls = g_faults.calls;
        g_faults.error = 0;
        g_faults.record = false;
        out.Sync();

        if (c.failsTheWrite) {
            EXPECT_EQ(thrown, "Write failed for '" + path + "': " + std::strerror(c.error));
            EXPECT_EQ(g_faults.failed, 1) << "the write stops at the first lost window";
        } else {
            EXPECT_EQ(thrown, "");
            EXPECT_EQ(written, total);
        }
        if (c.error != 0 && !c.failsTheWrite) {
            EXPECT_EQ(calls, failFrom) << "after the file system said no, nothing more is asked of it";
        }
        if (c.error == 0) {
            EXPECT_EQ(Recorded(false), Windows(windows)) << "each window handed over once full";
            EXPECT_EQ(Recorded(true), Windows(windows - WriteBehind::kWindowsInFlight))
                << "before a window starts, the one kWindowsInFlight behind it is waited for";
        }
        EXPECT_EQ(std::uint64_t(out.Size()), written);
        EXPECT_EQ(FirstWrongByte(path), written);
    }
}
