/*
 * Checks which paths a confinement, built from one dump directory and one log directory, lets its
 * caller read or delete. The fixture puts real files inside both directories, a file outside them,
 * and two symbolic links leading out. The tests then compare the verdicts with links followed and
 * not followed.
 */
#include "DirectoryConfinement.h"

#include "CrashWorld.h"

#include <gtest/gtest.h>

using namespace QorErrorReporting;
using qortest::kCid1;

namespace {

class Confinement : public qortest::CrashWorld {
protected:
    void SetUp() override
    {
        CrashWorld::SetUp();
        Put(CrashFolder(kCid1) + "/worker.1.dmp", "MDMP");
        Put(Logs() + "/app.txt", "log");
        // The outside folder has the same name as the genuine crash folder, so only its location
        // can change a verdict.
        Put(Outside() + "/" + kCid1 + ".crash/secret.dmp", "SECRET");
        std::filesystem::create_symlink(Outside() + "/" + kCid1 + ".crash/secret.dmp", Dumps() + "/file-link.dmp");
        std::filesystem::create_symlink(Outside(), Dumps() + "/dir-link");
    }
    DirectoryConfinement Make(bool follow) const
    {
        return DirectoryConfinement({TPath(Dumps())}, TPath(Logs()), follow);
    }
};

} // namespace

TEST_F(Confinement, ReadsOnlyInsideTheDumpAndLogDirectoriesUnlessLinksAreFollowed)
{
    // Cancelling ".." as text would turn dir-link/../outside/x into a path inside the dump
    // directory, while the system follows the link first and ends elsewhere. It is refused in both
    // modes.
    const struct {
        std::string path;
        bool read, readFollowing;
    } cases[] = {
        {CrashFolder(kCid1) + "/worker.1.dmp", true, true},
        {Logs() + "/app.txt", true, true},
        {Logs() + "/not-yet-written.txt", true, true},
        {Outside() + "/" + kCid1 + ".crash/secret.dmp", false, false},
        {Logs() + "/../outside/" + kCid1 + ".crash/secret.dmp", false, false},
        {Dumps() + "/file-link.dmp", false, true},
        {Dumps() + "/dir-link/" + kCid1 + ".crash/secret.dmp", false, true},
        {Dumps() + "/dir-link/../outside/x", false, false},
        {Dumps(), false, false},
        {"relative/worker.1.dmp", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Make(false).MayRead(TPath(c.path)), c.read) << c.path;
        EXPECT_EQ(Make(true).MayRead(TPath(c.path)), c.readFollowing) << c.path;
    }
}

TEST_F(Confinement, DeletesOnlyEntriesInsideADumpDirectoryAndOnlyCrashFolders)
{
    const DirectoryConfinement confinement = Make(false);
    EXPECT_TRUE(confinement.MayDelete(TPath(CrashFolder(kCid1) + "/worker.1.dmp")));
    EXPECT_TRUE(confinement.MayDelete(TPath(Dumps() + "/file-link.dmp"))) << "the link itself lies inside";
    // Here the link is a parent of the entry, so deleting would act outside the directory.
    EXPECT_FALSE(confinement.MayDelete(TPath(Dumps() + "/dir-link/" + kCid1 + ".crash/secret.dmp")));
    EXPECT_TRUE(Make(true).MayDelete(TPath(Dumps() + "/dir-link/" + kCid1 + ".crash/secret.dmp")));
    EXPECT_FALSE(confinement.MayDelete(TPath(Logs() + "/app.txt")));
    // The ".." leads back to the file allowed above, yet this spelling is refused.
    EXPECT_FALSE(confinement.MayDelete(TPath(CrashFolder(kCid1) + "/../" + kCid1 + ".crash/worker.1.dmp")));
    EXPECT_FALSE(confinement.MayDelete(TPath(Dumps())));

    EXPECT_EQ(confinement.CrashDirectoryOf(TPath(CrashFolder(kCid1) + "/sub/dir")).ToUtf8(), CrashFolder(kCid1));
    EXPECT_EQ(confinement.CrashDirectoryOf(TPath(CrashFolder(kCid1))).ToUtf8(), CrashFolder(kCid1));
    // ".crashed" begins with ".crash", so a mere prefix match would wrongly accept it.
    EXPECT_TRUE(confinement.CrashDirectoryOf(TPath(Dumps() + "/" + kCid1 + ".crashed")).IsEmpty());
    EXPECT_TRUE(confinement.CrashDirectoryOf(TPath(Outside() + "/" + kCid1 + ".crash")).IsEmpty());
    EXPECT_TRUE(confinement.CrashDirectoryOf(TPath(Dumps() + "/dir-link/" + kCid1 + ".crash")).IsEmpty());
}
