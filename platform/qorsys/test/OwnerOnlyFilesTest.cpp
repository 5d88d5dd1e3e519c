/*
 * Tests OwnerOnlyFiles against a real temporary directory: opening for writing, making directories
 * and judging whether a directory is private. The fixture puts a file, link, directory or pipe at
 * a path, the call under test runs on it, and the result, errno, mode bits and content are
 * compared. Links get special attention, since neither opening nor the privacy check may follow
 * one. The umask belongs to the whole process, so a scope guard changes it and puts it back.
 */
#include "qorsys/OwnerOnlyFiles.h"

#include "testsupport/PlantedLinks.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using OwnerOnlyFiles::IfExists;

// The destructor restores the old mask even when a failed ASSERT leaves the test early, so later
// tests do not inherit it.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
mode_t ModeOf(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class OwnerOnlyFilesTest : public ::testing::Test {
protected:
    // What each kind of existing path holds before the open.
    void Make(const std::string& kind, const std::string& path)
    {
        // "nothing" matches no branch, so the path stays absent. A failed ASSERT here ends only
        // Make, not the test that called it.
        if (kind == "file")
            qortest::WriteFile(path, "old content");
        else if (kind == "link to a file")
            ASSERT_TRUE(links.At(path));
        else if (kind == "dangling link")
            ASSERT_EQ(::symlink((dir / "made-through-link").c_str(), path.c_str()), 0);
        else if (kind == "directory")
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        else if (kind == "pipe")
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }

    // Must be declared before `links`, which is constructed from its path; members are built in
    // declaration order.
    qortest::TempDir dir;
    qortest::PlantedLinks links{dir.path()};
};

TEST_F(OwnerOnlyFilesTest, OpensOnlyRegularFilesAndNeverThroughALink)
{
    // A null `content` means that the content is not compared.
    struct Case {
        const char* existing;
        IfExists mode;
        int error;            // 0: opens
        const char* content;  // what the file holds after writing "new" at its end
    } const cases[] = {
        {"nothing", IfExists::Fail, 0, "new"},
        {"nothing", IfExists::Keep, 0, "new"},
        {"file", IfExists::Fail, EEXIST, "old content"},
        {"file", IfExists::Truncate, 0, "new"},
        {"file", IfExists::Keep, 0, "old contentnew"},
        {"link to a file", IfExists::Fail, EEXIST, nullptr},
        {"link to a file", IfExists::Truncate, ELOOP, nullptr},
        {"link to a file", IfExists::Keep, ELOOP, nullptr},
        {"dangling link", IfExists::Fail, EEXIST, nullptr},
        {"dangling link", IfExists::Keep, ELOOP, nullptr},
        {"directory", IfExists::Keep, EISDIR, nullptr},
        {"pipe", IfExists::Truncate, ENXIO, nullptr}, // refused at once, not waited on
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = dir / ("case" + std::to_string(++n));
        SCOPED_TRACE(std::string(c.existing) + " " + std::to_string(int(c.mode)));
        Make(c.existing, path);
        // O_APPEND puts the write at the end, so Keep gives "old contentnew"; a write from the
        // start would give "new content".
        const int fd = OwnerOnlyFiles::OpenForWriting(path.c_str(), O_WRONLY | O_APPEND, c.mode);
        if (c.error) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
        } else {
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_EQ(::write(fd, "new", 3), 3);
            // The descriptor must be close-on-exec, or a program started later would inherit it.
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ::close(fd);
        }
        if (c.content)
            EXPECT_EQ(qortest::ReadFile(path), c.content);
    }
    // Nothing reached through a link.
    EXPECT_TRUE(links.VictimUntouched());
    // Had an open with creation followed the dangling link, this target would now exist.
    EXPECT_EQ(::access((dir / "made-through-link").c_str(), F_OK), -1);
}

TEST_F(OwnerOnlyFilesTest, WhatIsCreatedIsTheOwnersAloneWhateverTheUmask)
{
    // Mask 0 shows a creation mode that is too wide, while the last two take bits from the owner:
    // 0600 under 0277 would leave 0400, and under 0777 nothing. Passing the mode at creation is
    // therefore not enough to get 0600.
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(0277), mode_t(0777)}) {
        SCOPED_TRACE(mask);
        ScopedUmask scoped(mask);
        const std::string file = dir / ("file" + std::to_string(mask));
        const int fd = OwnerOnlyFiles::OpenForWriting(file.c_str(), O_RDWR, IfExists::Fail);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        EXPECT_EQ(ModeOf(file), 0600u);

        const std::string directory = dir / ("dir" + std::to_string(mask));
        // The result is 1 for a directory made, 0 for one already there and -1 with errno for a
        // failure.
        EXPECT_EQ(OwnerOnlyFiles::MakeDirectory(directory.c_str()), 1);
        EXPECT_EQ(ModeOf(directory), 0700u);
        EXPECT_EQ(OwnerOnlyFiles::MakeDirectory(directory.c_str()), 0); // there already
        EXPECT_TRUE(OwnerOnlyFiles::IsPrivateDirectory(directory.c_str()));
    }
    // Parents are not created along the way. A plain file at the path is a failure too, not an
    // existing directory.
    EXPECT_EQ(OwnerOnlyFiles::MakeDirectory((dir / "missing/parent").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    qortest::WriteFile(dir / "plain", "");
    EXPECT_EQ(OwnerOnlyFiles::MakeDirectory((dir / "plain").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(OwnerOnlyFilesTest, APrivateDirectoryIsTheUsersOwnAndWritableByNoOneElse)
{
    const std::string shared = dir / "shared", group = dir / "group", link = dir / "link", file = dir / "file";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // The mode is set by chmod because mkdir's is cut by the umask: under 022, 0770 would become
    // 0750 and the group would lose the write bit this case is about.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(group.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(group.c_str(), 0770), 0);
    // The target is itself private, as checked below, so the refusal must come from the link.
    ASSERT_EQ(::symlink(dir.str().c_str(), link.c_str()), 0);
    qortest::WriteFile(file, "");
    EXPECT_TRUE(OwnerOnlyFiles::IsPrivateDirectory(dir.str().c_str()));
    for (const std::string& path : {shared, group, link, file, dir / "missing"})
        EXPECT_FALSE(OwnerOnlyFiles::IsPrivateDirectory(path.c_str())) << path;
    // Giving a directory to another user takes root's rights, so other users skip this case.
    if (::geteuid() == 0) {
        const std::string foreign = dir / "foreign";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
        EXPECT_FALSE(OwnerOnlyFiles::IsPrivateDirectory(foreign.c_str()));
    }
}

} // namespace
