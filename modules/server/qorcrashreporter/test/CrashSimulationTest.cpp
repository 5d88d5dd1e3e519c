/*
 * Checks the crash simulator on three fronts: the arithmetic that turns a request in kilobytes
 * into heap block sizes, the random filling of real blocks, and the log rotation, heap lock and
 * out-of-memory runs. The block sizes are tested through the returned list, so cases of several
 * gigabytes need no such memory. The allocation and rotation tests then act on state shared by the
 * whole process, while the out-of-memory run is kept in a child process.
 */
#include "CrashSimulation.h"

#include "Logger.h"
#include "qorsys/QorvaneException.h"
#include "testsupport/ExpectThrown.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <numeric>

using QorErrorReporting::Logger;

namespace {

std::uint64_t Total(const std::vector<std::uint32_t>& sizes)
{
    // The start value sets the type of the sum: with a plain 0 it would be int, which cannot hold
    // the 2147483648 bytes of the 2 GiB case.
    return std::accumulate(sizes.begin(), sizes.end(), std::uint64_t(0));
}

} // namespace

TEST(CrashSimulationTest, HeapBlockSizes)
{
    // Requests under 3 KB give no block at all; 3 KB is the first to give one, of 3 * 1024 = 3072
    // bytes.
    EXPECT_TRUE(CrashSimulation::HeapBlockSizes(0, 8).empty());
    EXPECT_TRUE(CrashSimulation::HeapBlockSizes(2, 8).empty());
    EXPECT_EQ(CrashSimulation::HeapBlockSizes(3, 8), std::vector<std::uint32_t>{3072});
    // The thread count only caps the block size, so 100 KB stays one block of 102400 bytes and is
    // not split over the 8 threads.
    EXPECT_EQ(CrashSimulation::HeapBlockSizes(100, 8), std::vector<std::uint32_t>{102400});

    // 2 GiB over 8 threads: eight blocks of 2147483647 / 8 bytes and the 8 bytes left over.
    const auto twoGiB = CrashSimulation::HeapBlockSizes(2 * 1024 * 1024, 8);
    // Asserted, not just expected, because the next lines use end() - 1 and back(), which need a
    // filled vector.
    ASSERT_EQ(twoGiB.size(), 9u);
    EXPECT_TRUE(std::all_of(twoGiB.begin(), twoGiB.end() - 1, [](auto s) { return s == 268435455u; }));
    EXPECT_EQ(twoGiB.back(), 8u);
    EXPECT_EQ(Total(twoGiB), 2147483648u);

    // An exact multiple of the block size leaves no short block.
    const auto exact = CrashSimulation::HeapBlockSizes(268435455, 8);
    // 268435455 KB are 268435455 * 1024 bytes, so blocks of 268435455 bytes divide them into
    // exactly 1024.
    EXPECT_EQ(exact.size(), 1024u);
    EXPECT_TRUE(std::all_of(exact.begin(), exact.end(), [](auto s) { return s == 268435455u; }));

    // No thread count reported: one thread.
    EXPECT_EQ(CrashSimulation::HeapBlockSizes(4 * 1024 * 1024, 0),
              (std::vector<std::uint32_t>{2147483647u, 2147483647u, 2u}));
    // A request too large to serve must end in bad_alloc, not in a wrapped and therefore short
    // list.
    EXPECT_THROW(CrashSimulation::HeapBlockSizes(~0ull, 8), std::bad_alloc);
}

TEST(CrashSimulationTest, IncompressibleHeapIsFilledWithRandomBytes)
{
    // Comes before the larger request: HeapBlocks is read without an object, so it reports what
    // this process has allocated so far.
    CrashSimulation::AllocateHeapMemory(2, true);
    EXPECT_TRUE(CrashSimulation::HeapBlocks().empty());

    CrashSimulation::AllocateHeapMemory(3000, true);
    const auto blocks = CrashSimulation::HeapBlocks();
    std::uint64_t total = 0;
    for (const auto& block : blocks) {
        total += block.size();
        // Random bytes do not deflate: the output is no smaller than the input.
        std::vector<unsigned char> out(compressBound(uLong(block.size())));
        // Holds the capacity going in and the compressed length coming out. compressBound gives
        // the worst case, so the call cannot fail for lack of room.
        uLongf outSize = uLongf(out.size());
        ASSERT_EQ(compress2(out.data(), &outSize, block.data(), uLong(block.size()), 1), Z_OK);
        EXPECT_GE(outSize, block.size());
    }
    // The number of blocks is left open; only their sum is fixed, at 3072000 bytes.
    EXPECT_EQ(total, 3000u * 1024u);
}

TEST(CrashSimulationTest, HeapLockIsRefused)
{
    const QorvaneException e = qortest::ExpectThrown<QorvaneException>([] { CrashSimulation::AcquireHeaplock(); });
    EXPECT_EQ(e.GetMessage().toStdString(), "AcquireHeapLock: only supported on Windows platform.");
    EXPECT_EQ(e.GetError().GetId(), 0x520BA2A3u);
}

TEST(CrashSimulationTest, LogRotationNeedsARotatingLogAndRotatesThatManyTimes)
{
    // Runs before StartLogging, so no rotation interval is set. ADD_FAILURE records the failure
    // without throwing, so it does not end up in the catch below.
    try {
        CrashSimulation::SimulateLogRotation(1);
        ADD_FAILURE() << "rotated a log that does not rotate";
    } catch (const QorvaneException& e) {
        EXPECT_EQ(e.GetMessage().toStdString(), "Rotate logs simulation requested, but log rotation is not enabled! "
                                                "Set rotate logs interval to 1, to simulate log rotation.");
    }

    qortest::TempDir dir;
    Logger::StartLogging(TPath(dir / "qorcrashreporter.txt"), 1);
    Logger::SetContext(u"crash-simulation");
    CrashSimulation::SimulateLogRotation(2);
    // Logging stops before the files are read, so that they are complete. The directory is listed
    // in no fixed order, which is why the messages are counted and not compared as a sequence.
    Logger::StopLogging();

    // Every "rotate-log" event names the file that follows; the messages are spread over them.
    std::vector<std::string> messages;
    int rotations = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        for (const auto& line : qortest::ReadLines(entry.path().string())) {
            const auto event = nlohmann::json::parse(line);
            if (event["k"] == "rotate-log")
                ++rotations;
            if (event["k"] == "crash-simulation")
                messages.push_back(event["v"]);
        }
    }
    // Only a lower bound, because rotation goes by the clock and a slow run may pass more
    // one-second intervals; the messages are written once per requested round and are counted
    // exactly.
    EXPECT_GE(rotations, 2);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Dummy log line after log rotation."), 2);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Received request to rotate logs 2 times."), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Sleeping for rotate-log-interval (1) second(s) to cause log to rotate."),
              2);
}

TEST(CrashSimulationTest, OutOfMemoryRunReturnsUnderTheLoweredLimit)
{
    if (qortest::kSanitizerShadowMemory)
        GTEST_SKIP() << "sanitizer build: the sanitizer's shadow memory does not fit under the lowered limit";
    // This style starts the test program afresh for the child instead of continuing in a forked
    // copy, which would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process: the lowered limit and the memory taken stay for good.
    EXPECT_EXIT(
        {
            CrashSimulation::RunOutOfMemory();
            rlimit limit {};
            ::getrlimit(RLIMIT_AS, &limit);
            std::exit(limit.rlim_cur == CrashSimulation::kAddressSpaceLimit ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
