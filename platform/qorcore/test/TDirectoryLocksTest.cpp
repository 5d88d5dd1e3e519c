#include "qorcore/TDirectoryLocks.h"
#include "qorcore/TLockFile.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// A directory is locked through one lock file of its own in the lock directory, whatever names
// lead to it; one that another holder has is refused, and the locks taken before it are let
// go. Nothing is written into the locked directories, and a flock on a locked directory itself
// (which any user who may read it can take) is no lock of theirs.
TEST(TDirectoryLocks, EachDirectoryIsLockedOnceInTheLockDirectoryAndNeverInItself)
{
    qortest::TempDir dir;
    for (const char* name : {"a", "b", "c"})
        std::filesystem::create_directory(dir / name);
    const TPath a(dir / "a"), b(dir / "b"), c(dir / "c"), locks(dir / "own/locks");
    // Another holder of the directory itself.
    const int held = ::open((dir / "b").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    {
        const TDirectoryLocks first({a, b, TPath(dir / "a/."), TPath(dir / "missing")}, locks);
        EXPECT_EQ(Names(locks.NativeBytes()).size(), 2u) << "one lock file for each directory";
        try {
            const TDirectoryLocks second({c, b}, locks);
            FAIL() << "a directory taken twice";
        } catch (const TLockFile::HeldElsewhere& e) {
            EXPECT_TRUE(e.GetMessage().startsWith(u"TLockFile: ")) << e.GetMessage().toStdString();
            EXPECT_TRUE(e.GetMessage().contains(b.NativeString())) << e.GetMessage().toStdString();
        }
        const TDirectoryLocks third({c}, locks); // let go when the second was refused
    }
    const TDirectoryLocks again({a, b}, locks); // free once the first holder is gone
    ::close(held);
    for (const TPath& locked : {a, b, c})
        EXPECT_TRUE(std::filesystem::is_empty(locked.NativeBytes())) << locked.NativeBytes();
    EXPECT_EQ(ModeOf(dir / "own"), 0700u);
    EXPECT_EQ(ModeOf(locks.NativeBytes()), 0700u);
    for (const std::string& name : Names(locks.NativeBytes()))
        EXPECT_EQ(ModeOf(locks.NativeBytes() + "/" + name), 0600u) << name;
}

// A lock directory that anyone else could have put there, may write to or may replace is not
// trusted: no lock is taken, nothing is made through a link, and the failure is a path error,
// never a lock held elsewhere.
TEST(TDirectoryLocks, ALockDirectoryThatIsNotThisUsersOwnIsRefused)
{
    qortest::TempDir dir;
    std::filesystem::create_directory(dir / "dumps");
    std::filesystem::create_directory(dir / "elsewhere");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
    std::filesystem::create_directory(dir / "shared");
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 0777), 0);
    ASSERT_EQ(::symlink((dir / "made").c_str(), (dir / "dangling").c_str()), 0);
    for (const char* name : {"link", "shared", "dangling", "shared/inner"}) {
        try {
            const TDirectoryLocks locks({TPath(dir / "dumps")}, TPath(dir / name));
            ADD_FAILURE() << "locked in " << name;
        } catch (const TLockFile::HeldElsewhere&) {
            ADD_FAILURE() << name << " taken for a lock held elsewhere";
        } catch (const TPath::Exception& e) {
            EXPECT_TRUE(e.GetMessage().contains(TString::fromStdString(dir / name))) << e.GetMessage().toStdString();
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
    EXPECT_EQ(Names(dir / "shared"), std::vector<std::string>{"inner"}); // made, then refused: others may replace it
    EXPECT_FALSE(std::filesystem::exists(dir / "made"));
}

namespace {

// Gives `path` an access list: its owner may do all, user `other` what `otherMay`
// allows but for what `mask` holds back, its group and everyone else read and search.
void GiveAccessList(const std::string& path, uid_t other, std::uint16_t otherMay, std::uint16_t mask)
{
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t kNone = 0xffffffff;
    const struct {
        std::uint32_t version = 2;
        Entry entries[5];
    } list{2, {{0x01, 7, kNone}, {0x02, otherMay, other}, {0x04, 5, kNone}, {0x10, mask, kNone}, {0x20, 5, kNone}}};
    ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", &list, sizeof list, 0), 0) << std::strerror(errno);
}

} // namespace

// A directory its name is looked up in is refused only when another user could replace what
// lies below it there, and the refusal names that directory and why; links on the way count
// where they lie as well as where they lead.
TEST(TDirectoryLocks, ADirectoryOnTheWayIsRefusedOnlyWhenAnotherUserCouldReplaceWhatLiesBelow)
{
    const uid_t other = ::geteuid() + 12345;
    const struct {
        const char* name;
        mode_t mode;
        bool accessList;
        std::uint16_t mask;
        bool throughLink;
        const char* refusal; // nullptr: the lock is taken
    } cases[] = {
        {"sticky, every user may write", 01777, false, 0, false, nullptr},
        {"every user may write", 0777, false, 0, false, "every user may write to the directory '%'"},
        {"its access list lets another user write", 0755, true, 7, false, "the access list of the directory '%'"},
        {"its access list holds another user back", 0755, true, 5, false, nullptr},
        {"it holds a link on the way, every user may write", 0777, false, 0, true,
         "every user may write to the directory '%'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::TempDir dir;
        std::filesystem::create_directory(dir / "dumps");
        std::filesystem::create_directory(dir / "way");
        std::string locks = dir / "way/locks";
        if (c.throughLink) {
            std::filesystem::create_directory(dir / "real");
            ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "way/link").c_str()), 0);
            locks = dir / "way/link/locks";
        }
        ASSERT_EQ(::chmod((dir / "way").c_str(), c.mode), 0);
        if (c.accessList)
            GiveAccessList(dir / "way", other, 7, c.mask);
        try {
            const TDirectoryLocks taken({TPath(dir / "dumps")}, TPath(locks));
            EXPECT_EQ(c.refusal, nullptr) << "taken";
        } catch (const TPath::Exception& e) {
            const std::string message = e.GetMessage().toStdString();
            ASSERT_NE(c.refusal, nullptr) << message;
            std::string expected = c.refusal;
            expected.replace(expected.find('%'), 1, dir / "way");
            EXPECT_NE(message.find("The lock directory '" + locks + "' is refused"), std::string::npos) << message;
            EXPECT_NE(message.find(expected), std::string::npos) << message;
        }
    }
}

// The lock files of directories that no run has locked for a long time are pruned, only while
// nobody holds them; others stay, and so does anything that is no lock file.
TEST(TDirectoryLocks, LockFilesUnusedForLongArePrunedUnlessHeld)
{
    qortest::TempDir dir;
    std::filesystem::create_directory(dir / "dumps");
    const TPath locks(dir / "locks");
    { const TDirectoryLocks first({TPath(dir / "dumps")}, locks); }
    const std::vector<std::string> own = Names(locks.NativeBytes());
    ASSERT_EQ(own.size(), 1u);
    const std::time_t old = std::time(nullptr) - (TDirectoryLocks::kUnusedDays + 1) * 24 * 3600;
    const auto put = [&](const std::string& name) {
        const std::string path = locks.NativeBytes() + "/" + name;
        qortest::WriteFile(path, "");
        const struct timespec times[2] = {{old, 0}, {old, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    };
    put("1-2.lock");
    const int held = ::open(put("1-3.lock").c_str(), O_RDWR);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    put("notes.txt");
    put(own.front()); // the directory's own lock, unused for as long: taken again, not pruned
    { const TDirectoryLocks second({TPath(dir / "dumps")}, locks); }
    ::close(held);
    std::vector<std::string> kept{own.front(), "1-3.lock", "notes.txt"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Names(locks.NativeBytes()), kept);
}

// A run prunes a lock file unused for long only while it holds it, for a moment: a run that
// needs that directory then waits for the moment to pass (and takes the file made anew when it
// was removed) instead of taking it for a lock held elsewhere. A lock file held while in use is
// refused at once.
TEST(TDirectoryLocks, ALockFileHeldWhileItIsPrunedIsWaitedFor)
{
    qortest::TempDir dir;
    std::filesystem::create_directory(dir / "dumps");
    const TPath dumps(dir / "dumps"), locks(dir / "locks");
    { const TDirectoryLocks first({dumps}, locks); }
    const std::vector<std::string> names = Names(locks.NativeBytes());
    ASSERT_EQ(names.size(), 1u);
    const std::string path = locks.NativeBytes() + "/" + names.front();
    const std::time_t old = std::time(nullptr) - (TDirectoryLocks::kUnusedDays + 1) * 24 * 3600;
    const struct timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    const int pruning = ::open(path.c_str(), O_RDWR);
    ASSERT_EQ(::flock(pruning, LOCK_EX | LOCK_NB), 0);
    std::thread pruner([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::unlink(path.c_str());
        ::close(pruning);
    });
    try {
        const TDirectoryLocks second({dumps}, locks);
        EXPECT_EQ(Names(locks.NativeBytes()), names) << "the lock file made anew";
    } catch (const TLockFile::HeldElsewhere& e) {
        ADD_FAILURE() << e.GetMessage().toStdString();
    }
    pruner.join();

    const int inUse = ::open(path.c_str(), O_RDWR);
    ASSERT_EQ(::flock(inUse, LOCK_EX | LOCK_NB), 0);
    EXPECT_THROW(const TDirectoryLocks third({dumps}, locks), TLockFile::HeldElsewhere);
    ::close(inUse);
}
