// A zip entry over 4 GiB (zip64), from a sparse file so the test stays fast. The zip
// runs in a child process so that its peak memory can be measured on its own.

#include "../ZipCheckers.h"
#include "Filesystem.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

using namespace QorErrorReporting;

namespace {

constexpr std::uint64_t kSize = (std::uint64_t(9) << 29) + 12345; // 4.5 GiB and a bit
constexpr long kMemoryLimitKB = 64 * 1024;

void MakeSparseFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Some data at the start, past the 4 GiB mark and at the end; holes in between.
    const std::string marks[] = {"start of the file", "after four gibibytes", "the end"};
    const std::uint64_t offsets[] = {0, (std::uint64_t(1) << 32) + 7, kSize - marks[2].size()};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(::pwrite(fd, marks[i].data(), marks[i].size(), off_t(offsets[i])), ssize_t(marks[i].size()));
    ASSERT_EQ(::ftruncate(fd, off_t(kSize)), 0);
    ::close(fd);
}

} // namespace

TEST(ZipLargeFileTest, Zip64EntryWithBoundedMemory)
{
    qortest::TempDir dir;
    const std::string input = dir / "huge.dmp";
    const std::string archive = dir / "huge.zip";
    MakeSparseFile(input);

    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = false;
        try {
            ok = Filesystem::GetInstance()->ZipFiles(TPath(archive), {TPath(input)});
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "zip failed";
    if (!qortest::kSanitizerShadowMemory) {
        EXPECT_LT(usage.ru_maxrss, kMemoryLimitKB) << "peak memory of the zip in KiB";
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("zipped %llu bytes in %.1f s, peak memory %ld KiB\n", (unsigned long long)kSize, seconds, usage.ru_maxrss);

    const auto unzip = qortest::TestZipWithUnzip(archive);
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    const auto described = qortest::DescribeZipWithPython(archive);
    EXPECT_EQ(described.status, 0);
    EXPECT_EQ(described.output.substr(0, described.output.find(' ', 9) + 1), "huge.dmp " + std::to_string(kSize) + " ");
    EXPECT_NE(described.output.find("\ncrc ok\n"), std::string::npos) << described.output;
}
