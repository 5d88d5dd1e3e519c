// Writing behind only ever starts the disk early: it never fails or changes a file for what
// the file system cannot do, whichever descriptor it is given.

#include "WriteBehind.h"
#include "qorcoreplatform/TFile.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

using namespace QorErrorReporting;

TEST(WriteBehind, FilesOfManyWindowsAreWrittenWhole)
{
    qortest::TempDir dir;
    const std::string block(1024 * 1024, 'x');
    const std::uint64_t windows = WriteBehind::kWindowsInFlight + 3;
    const std::uint64_t total = windows * WriteBehind::kWindowBytes + 12345;

    // Through the writer's descriptor, and through one of its own opened by path.
    for (const bool ownDescriptor : {false, true}) {
        const TPath path(dir / (ownDescriptor ? "own.bin" : "shared.bin"));
        TFile out(path, TFile::Mode::Write);
        WriteBehind behind = ownDescriptor ? WriteBehind(path) : WriteBehind(out.Descriptor(), path);
        for (std::uint64_t left = total; left > 0;) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(left, block.size() - 7));
            out.Write(block.data(), n);
            behind.Wrote(n);
            left -= n;
        }
        out.Sync();
        EXPECT_EQ(std::uint64_t(out.Size()), total) << path.NativeBytes();
    }
}

TEST(WriteBehind, WhatCannotBeWrittenBehindIsLeftToTheFinalSync)
{
    qortest::TempDir dir;
    // A pipe has no pages to hand to a disk, and a missing path no descriptor.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    WriteBehind overPipe(pipeEnds[1], TPath(dir / "pipe"));
    WriteBehind overNothing(TPath(dir / "missing.bin"));
    for (int i = 0; i < 3 * int(WriteBehind::kWindowsInFlight); ++i) {
        EXPECT_NO_THROW(overPipe.Wrote(WriteBehind::kWindowBytes));
        EXPECT_NO_THROW(overNothing.Wrote(WriteBehind::kWindowBytes));
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}
