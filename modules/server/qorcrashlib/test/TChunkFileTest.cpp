// The file window that carries one upload part.

#include "TChunkFile.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <string>

using QorErrorReporting::TChunkFile;

TEST(TChunkFile, WindowSizePositionAndBytes)
{
    qortest::TempDir dir;
    const std::string path = dir / "upload.bin";
    qortest::WriteFile(path, "0123456789");
    struct Case {
        long long offset, length, size;
        std::string bytes;
    } const cases[] = {
        {0, 4, 4, "0123"}, {4, 4, 4, "4567"}, {8, 4, 2, "89"}, // 10 bytes in parts of 4
        {0, 10, 10, "0123456789"},
        {10, 4, 0, ""}, {12, 4, 0, ""}, // at or past the end: empty, never negative
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        TChunkFile chunk(TPath(path), TIO::ReadOnly, c.offset, c.length);
        EXPECT_EQ(chunk.Size(), c.size);
        EXPECT_EQ(chunk.Pos(), 0);
        // The network layer reads Size() bytes from where the window starts.
        std::string read(std::size_t(c.size), '\0');
        if (c.size > 0)
            chunk.ReadExactly(read.data(), read.size());
        EXPECT_EQ(read, c.bytes);
        EXPECT_EQ(chunk.Pos(), c.size);
        // Seek takes file positions: back to the window's start.
        chunk.Seek(c.offset);
        EXPECT_EQ(chunk.Pos(), 0);
    }
}
