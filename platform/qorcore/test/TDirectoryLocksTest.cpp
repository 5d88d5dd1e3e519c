#include "qorcore/TDirectoryLocks.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

// A directory is locked by itself, once whatever names lead to it; one that another holder
// has is refused, and the locks taken before it are let go; nothing is written into any.
TEST(TDirectoryLocks, ADirectoryHeldElsewhereIsRefusedAndNothingIsWrittenIntoIt)
{
    qortest::TempDir dir;
    for (const char* name : {"a", "b", "c"})
        std::filesystem::create_directory(dir / name);
    const TPath a(dir / "a"), b(dir / "b"), c(dir / "c");
    {
        const TDirectoryLocks first({a, b, TPath(dir / "a/."), TPath(dir / "missing")});
        try {
            const TDirectoryLocks second({c, b});
            FAIL() << "a directory taken twice";
        } catch (const TPath::Exception& e) {
            EXPECT_TRUE(e.GetMessage().startsWith(u"TLockFile: ")) << e.GetMessage().toStdString();
            EXPECT_TRUE(e.GetMessage().contains(b.NativeString())) << e.GetMessage().toStdString();
        }
        const TDirectoryLocks third({c}); // let go when the second was refused
    }
    const TDirectoryLocks again({a, b}); // free once the first holder is gone
    for (const TPath& locked : {a, b, c})
        EXPECT_TRUE(std::filesystem::is_empty(locked.NativeBytes())) << locked.NativeBytes();
}
