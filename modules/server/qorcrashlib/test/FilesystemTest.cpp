/*
 * Exercises the real file-system facade, the zip writer and the encrypted copy against actual
 * files, links, pipes and processes. The fixture supplies a temporary directory and the shared
 * facade instance; a test plants its inputs by name, calls the facade, then inspects the directory
 * by independent means such as lstat, unzip or Python. Much of the checking concerns failure: what
 * is returned or thrown, and what is left on disk afterwards. The tests on open files also need a
 * second process, since the answer must not depend on who holds the file.
 */
#include "Crypto.h"
#include "Filesystem.h"
#include "ZipCheckers.h"
#include "ZipFile.h"
#include "testsupport/PlantedLinks.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

using namespace QorErrorReporting;
namespace fs = std::filesystem;

namespace {

class FilesystemTest : public ::testing::Test {
protected:
    TPath P(const std::string& name) const { return TPath(dir / name); }
    void Write(const std::string& name, const std::string& content) const
    {
        // Parents come first, so that a name such as "full/inner" can be written in one call.
        fs::create_directories(fs::path(dir / name).parent_path());
        qortest::WriteFile(dir / name, content);
    }
    // Files directly in the test directory, the way a caller would see leftovers.
    std::vector<std::string> Entries(const std::string& sub = "") const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path() / sub))
            names.push_back(e.path().filename().string());
        // A directory is iterated in no set order; sorting lets callers compare against a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }

    qortest::TempDir dir;
    Filesystem* files = Filesystem::GetInstance();
};

// Builds the string from the whole range, so zero bytes, including the closing one, stay visible
// to comparisons.
std::string Text(const std::vector<char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST_F(FilesystemTest, ReadFileAppendsOneZeroByte)
{
    Write("ten", "0123456789");
    // The explicit length matters: ten characters plus the added zero make 11, whereas a plain
    // literal would stop at the first zero.
    EXPECT_EQ(Text(files->ReadFile(P("ten"), 100, 0)), std::string("0123456789\0", 11));
    EXPECT_EQ(Text(files->ReadFile(P("ten"), 4, 2)), std::string("2345\0", 5));
    // An offset past the end is no error: nothing is read and the single added zero remains.
    EXPECT_EQ(Text(files->ReadFile(P("ten"), 5, 50)), std::string("\0", 1));
    EXPECT_EQ(Text(files->ReadFile(P("ten"), 0, 0)), std::string("\0", 1));
    // A length far beyond the file allocates only what the file holds.
    EXPECT_EQ(files->ReadFile(P("ten"), std::uint64_t(1) << 40, 0).size(), 11u);
    // The largest length leaves no room for the added byte, as 2^64 - 1 plus 1 wraps to 0, so an
    // exception is expected rather than a tiny buffer.
    EXPECT_THROW(files->ReadFile(P("ten"), std::uint64_t(-1), 0), std::length_error);
    EXPECT_THROW(files->ReadFile(P("missing"), 1, 0), TPath::Exception);
}

TEST_F(FilesystemTest, CopyFileReportsFailureAndLeavesNoPartialCopy)
{
    Write("src", "payload");
    // At 26 characters this outlasts the 7 of "payload"; a copy that failed to truncate would
    // leave a tail behind.
    Write("dst", "old content that is longer");
    EXPECT_TRUE(files->CopyFile(P("src"), P("dst")));
    EXPECT_EQ(qortest::ReadFile(dir / "dst"), "payload");

    EXPECT_FALSE(files->CopyFile(P("missing"), P("dst2")));
    EXPECT_FALSE(files->CopyFile(P("src"), P("no/such/dir/dst")));
    // Neither failed copy may have created its target, so "dst2" must not appear.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(FilesystemTest, RemovePathTreatsAGonePathAsRemoved)
{
    Write("file", "x");
    Write("full/inner", "x");
    EXPECT_TRUE(files->RemovePath(P("file")));
    EXPECT_FALSE(files->FileExists(P("file")));
    EXPECT_TRUE(files->RemovePath(P("file")));
    // Removal is not recursive: a directory that still holds an entry is refused and stays.
    EXPECT_FALSE(files->RemovePath(P("full")));
    EXPECT_TRUE(files->DirectoryExists(P("full")));
}

TEST_F(FilesystemTest, DirectoriesAndStreams)
{
    EXPECT_TRUE(files->CreateDirectory(P("a/b/c")));
    EXPECT_TRUE(files->DirectoryExists(P("a/b/c")));
    Write("plain", "x");
    // The parent "plain" is a regular file, so no directory can be made beneath it.
    EXPECT_FALSE(files->CreateDirectory(P("plain/sub")));
    EXPECT_FALSE(files->FileExists(P("a")));

    {
        // The block closes the stream, which flushes its text before the file is read back.
        auto out = files->GetFileOutStream(P("out"));
        ASSERT_TRUE(out->good());
        *out << "new";
    }
    EXPECT_EQ(qortest::ReadFile(dir / "out"), "new");
    EXPECT_FALSE(files->GetFileOutStream(P("no/such/dir/file"))->good());
}

// A file the reporter writes is its own: never opened through a link that someone put at
// its name, never an existing file taken over, and owner-only whatever the umask.
TEST_F(FilesystemTest, WritesAreOwnerOnlyAndNeverGoThroughALink)
{
    const qortest::PlantedLinks links(dir.path());
    Write("input.dmp", std::string(5000, 'd'));
    // A umask of 0 takes no permission bits away, so the modes checked below come from the code
    // under test alone and not from the environment.
    const mode_t umask = ::umask(0);
    struct Writer {
        const char* name;
        std::function<bool(const TPath&)> write;
    } const writers[] = {
        {"copy", [&](const TPath& to) { return files->CopyFile(P("input.dmp"), to); }},
        {"zip", [&](const TPath& to) { return files->ZipFiles(to, {P("input.dmp")}); }},
        {"encrypted copy", [&](const TPath& to) {
             Crypto::GetInstance()->AesGcmEncrypt(P("input.dmp"), to, Crypto::Bytes(32, 1), Crypto::Bytes(12, 2), 16);
             return true;
         }},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        const std::string target = dir / w.name;
        ASSERT_TRUE(links.At(target));
        ASSERT_TRUE(w.write(TPath(target)));
        struct stat st{};
        // lstat describes the name itself. With stat, a link left in place would pass as the
        // regular file it points to.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced, not followed";
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // A stream only ever opens a new file.
    ASSERT_TRUE(links.At(dir / "stream"));
    EXPECT_FALSE(files->GetFileOutStream(P("stream"))->good());
    // Unlike the writers above, which replace what is at the name, a stream refuses an ordinary
    // existing file too; its 5000 bytes are compared further down.
    EXPECT_FALSE(files->GetFileOutStream(P("input.dmp"))->good());
    EXPECT_TRUE(files->CreateDirectory(P("made/inner")));
    ::umask(umask);

    EXPECT_TRUE(links.VictimUntouched());
    EXPECT_EQ(qortest::ReadFile(dir / "input.dmp"), std::string(5000, 'd'));
    // One call made both levels, and the intermediate directory must be as private as the last
    // one.
    for (const char* made : {"made", "made/inner"}) {
        struct stat st{};
        ASSERT_EQ(::stat((dir / made).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
}

TEST_F(FilesystemTest, ListFilesMatchesExtensionsIgnoringCase)
{
    // The last four names must not match: "d.pending" has only half of the compound extension,
    // "e.dmp.bak" ends in another, "dmp" has no dot, and "sub/f.dmp" lies a level deeper.
    for (const char* name : {"a.dmp", "b.DMP", "c.crash-package.pending", "d.pending", "e.dmp.bak", "dmp", "sub/f.dmp"})
        Write(name, "x");
    const std::set<TPath> expected = {P("a.dmp"), P("b.DMP"), P("c.crash-package.pending")};
    EXPECT_EQ(files->ListFiles(P(""), {u"dmp", u"crash-package.pending"}, true), expected);
    // With case respected, "b.DMP" drops out.
    EXPECT_EQ(files->ListFiles(P(""), {u"dmp"}, false), std::set<TPath>{P("a.dmp")});
    EXPECT_THROW(files->ListFiles(P("missing"), {u"dmp"}, true), TPath::Exception);
}

TEST_F(FilesystemTest, ListFilesRecursivelyFollowsLinksOnlyWhenAsked)
{
    Write("dumps/a.dmp", "x");
    Write("dumps/deep/er/b.dmp", "x");
    Write("elsewhere/c.dmp", "x");
    Write("elsewhere/d.txt", "x");
    fs::create_directory_symlink(dir / "elsewhere", dir / "dumps/linked");
    fs::create_symlink(dir / "elsewhere/c.dmp", dir / "dumps/file-link.dmp");
    fs::create_directory_symlink(dir / "dumps", dir / "dumps/deep/loop"); // a cycle

    const std::set<TPath> plain = {P("dumps/a.dmp"), P("dumps/deep/er/b.dmp")};
    EXPECT_EQ(files->ListFilesRecursively(P("dumps"), {u"dmp"}, true, false, false), plain);

    const std::set<TPath> followed = files->ListFilesRecursively(P("dumps"), {u"dmp"}, true, false, true);
    EXPECT_TRUE(followed.count(P("dumps/linked/c.dmp")));
    EXPECT_TRUE(followed.count(P("dumps/file-link.dmp")));
    EXPECT_TRUE(followed.count(P("dumps/a.dmp")));
    // Four matches are reachable without the cycle: a.dmp, deep/er/b.dmp, linked/c.dmp and
    // file-link.dmp. An endless walk would go far beyond the bound.
    EXPECT_LE(followed.size(), 5u); // the cycle is entered once at most

    // The fourth argument decides what a missing directory means: an empty result when false, an
    // exception when true.
    EXPECT_TRUE(files->ListFilesRecursively(P("missing"), {u"dmp"}, true, false, false).empty());
    EXPECT_THROW(files->ListFilesRecursively(P("missing"), {u"dmp"}, true, true, false), TPath::Exception);
}

TEST_F(FilesystemTest, ZipFilesWritesAnArchiveOthersCanRead)
{
    Write("one/same.log", std::string(300000, 'a') + "tail"); // more than one buffer
    Write("two/same.log", "second");
    Write("empty.dmp", "");
    // Entry dates are the files' last write times, 2021-03-04 05:06:08 local time.
    struct tm when {};
    // tm_year counts from 1900 and tm_mon from 0, so 121 and 2 give March 2021. The seconds are
    // even because zip's classic time field has steps of two seconds.
    when.tm_year = 121, when.tm_mon = 2, when.tm_mday = 4, when.tm_hour = 5, when.tm_min = 6, when.tm_sec = 8;
    // A negative value makes mktime work out whether daylight saving time applies, keeping the
    // local hour at 5.
    when.tm_isdst = -1;
    const struct utimbuf times {::mktime(&when), ::mktime(&when)};
    for (const char* name : {"empty.dmp", "one/same.log", "two/same.log"})
        ASSERT_EQ(::utime((dir / name).c_str(), &times), 0);

    const std::set<TPath> inputs = {P("empty.dmp"), P("one/same.log"), P("two/same.log")};
    ASSERT_TRUE(files->ZipFiles(P("out.zip"), inputs));

    const auto unzip = qortest::TestZipWithUnzip(dir / "out.zip");
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    const auto described = qortest::DescribeZipWithPython(dir / "out.zip");
    EXPECT_EQ(described.status, 0);
    // In set order, deflated (8), two entries of the same name.
    EXPECT_EQ(described.output, "empty.dmp 0 8 2021-03-04 05:06:08\n"
                                "same.log 300004 8 2021-03-04 05:06:08\n"
                                "same.log 6 8 2021-03-04 05:06:08\n"
                                "crc ok\n");
    // Nothing but the archive is left beside it.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"empty.dmp", "one", "out.zip", "two"}));
}

TEST_F(FilesystemTest, ZipEntryNamesWithAccentsReadBackAsWritten)
{
    Write("é dump.dmp", "x");
    Write("plain.dmp", "y");
    ASSERT_TRUE(files->ZipFiles(P("out.zip"), {P("é dump.dmp"), P("plain.dmp")}));
    const auto described = qortest::DescribeZipWithPython(dir / "out.zip");
    EXPECT_EQ(described.status, 0);
    // The numbers after the name are the size, one byte, and the method, 8 for deflated.
    EXPECT_NE(described.output.find("é dump.dmp 1 8 "), std::string::npos) << described.output;
    EXPECT_NE(described.output.find("plain.dmp 1 8 "), std::string::npos) << described.output;
}

TEST_F(FilesystemTest, ZipFilesFailsWithoutLeavingAPartialArchive)
{
    Write("good.log", "good");
    Write("out.zip", "previous archive");
    fs::create_directory(dir / "unreadable.log"); // reading a directory fails

    for (const char* bad : {"unreadable.log", "missing.log"}) {
        try {
            // "good.log" sorts before either bad name, so the failure strikes once an entry has
            // already been added, when a partial archive could be left.
            files->ZipFiles(P("out.zip"), {P("good.log"), P(bad)});
            FAIL() << bad;
        } catch (const QorvaneException& e) {
            EXPECT_NE(e.GetConcatenatedMessages().toStdString().find("ZipFile: adding"), std::string::npos);
        }
        EXPECT_EQ(qortest::ReadFile(dir / "out.zip"), "previous archive") << bad;
        EXPECT_EQ(Entries(), (std::vector<std::string>{"good.log", "out.zip", "unreadable.log"})) << bad;
    }

    // An archive that cannot be created gives false, while an input that cannot be added throws.
    EXPECT_FALSE(files->ZipFiles(P("no/such/dir/out.zip"), {P("good.log")}));
}

// A file that some process holds open for writing may still grow; once closed it is whole.
TEST_F(FilesystemTest, AFileOpenForWritingIsSeenWhicheverProcessHoldsIt)
{
    Write("worker.777.dmp", "MDMP");
    const TPath dump = P("worker.777.dmp");
    EXPECT_FALSE(files->IsOpenForWriting(dump));
    {
        std::ifstream reader(dump.NativeBytes());
        EXPECT_FALSE(files->IsOpenForWriting(dump)) << "a reader writes nothing";
        std::ofstream writer(dump.NativeBytes(), std::ios::app);
        EXPECT_TRUE(files->IsOpenForWriting(dump));
    }
    EXPECT_FALSE(files->IsOpenForWriting(dump));

    // A writer in another process, holding the file until its input ends.
    FILE* other = ::popen(("exec 3>>'" + dump.ToUtf8() + "'; read line").c_str(), "w");
    // The shell keeps descriptor 3 open for appending while it waits for a line. pclose ends its
    // input and waits for it to exit, so the file is closed again by the last check.
    ASSERT_NE(other, nullptr);
    bool seen = false;
    // popen returns before the shell has necessarily opened the file, hence the polling: up to 500
    // tries 10 ms apart, about five seconds.
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = files->IsOpenForWriting(dump);
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    ::pclose(other);
    EXPECT_FALSE(files->IsOpenForWriting(dump));

    // Neither a missing file nor a pipe given a dump's name is opened as one.
    EXPECT_FALSE(files->IsOpenForWriting(P("gone.dmp")));
    // Opening a pipe for reading normally blocks until a writer appears, so a check that simply
    // opened it could hang here.
    ASSERT_EQ(::mkfifo((dir / "pipe.dmp").c_str(), 0600), 0);
    EXPECT_FALSE(files->IsOpenForWriting(P("pipe.dmp")));
}

// A file of another owner cannot be leased without the lease capability: the processes
// this one may inspect tell instead. Run in a child process as another user (needs root).
TEST_F(FilesystemTest, AFileOfAnotherOwnerOpenForWritingIsSeenThroughTheProcessTable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "not root: acting as another user needs it";
    constexpr uid_t kOtherUser = 4242;
    Write("worker.777.dmp", "MDMP");
    const std::string dump = dir / "worker.777.dmp";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The other user must be able to open the file for writing without owning it, and to pass
    // through the directory above.
    ASSERT_EQ(::chmod(dump.c_str(), 0666), 0);
    // Giving up all three user ids cannot be undone, so it happens in a child and the test process
    // stays root.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Groups are dropped before the user id, because a process that is no longer root may not
    // change them. Leaving through _exit keeps the child from running the fixture's teardown on
    // the shared directory.
    if (child == 0) {
        // Without the root account's capabilities; the file stays root's.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            ::_exit(10);
        const TPath path{TString::fromStdString(dump)};
        // Each check adds its own power of two, so the exit status names every failed one: 6 means
        // 2 and 4. Status 10 lies beyond their sum of 7 and marks a failed change of user.
        int failures = files->IsOpenForWriting(path) ? 1 : 0;
        {
            std::ofstream writer(dump, std::ios::app);
            failures += files->IsOpenForWriting(path) ? 0 : 2;
        }
        failures += files->IsOpenForWriting(path) ? 4 : 0;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to decode.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: closed seen as written, 2: writer not seen, 4: closed again seen";
}

TEST(ZipFileTest, AddWithoutAnOpenArchiveThrows)
{
    ZipFile zip;
    try {
        zip.Add(u"/etc/hostname");
        FAIL();
    } catch (const QorvaneException& e) {
        // The exact text shows that the refusal came from the missing open call and not from
        // trouble with the named file.
        EXPECT_EQ(e.GetMessage().toStdString(), "ZipFile: Add must be called on an opened zipfile!");
    }
    zip.Close(); // closing what is not open does nothing
}

// Names as the directory gave them, whatever their bytes: each listed path finds its file again.
TEST_F(FilesystemTest, ListedNamesOfAnyBytesFindTheirFiles)
{
    // The first and last names are not valid UTF-8, and the second starts with a byte order mark.
    // A conversion that replaced or stripped such bytes would produce a path that finds no file.
    const std::string names[] = {"w\xe9rker.4242.dmp", "\xef\xbb\xbfworker.1.dmp", "\xff\xfe.dmp"};
    // Each file contains its own name, so size and content reveal whether a listed path opened the
    // right one.
    for (const std::string& name : names)
        Write("dumps/sub/" + name, name);
    const std::set<TPath> listed = files->ListFilesRecursively(P("dumps"), {u"dmp"}, true, false, false);
    ASSERT_EQ(listed.size(), std::size(names));
    std::set<std::string> found;
    for (const TPath& path : listed) {
        found.insert(path.Filename().NativeBytes());
        EXPECT_TRUE(files->FileExists(path)) << path.NativeBytes();
        EXPECT_EQ(files->FileSize(path), path.Filename().NativeBytes().size());
        EXPECT_EQ(Text(files->ReadFile(path, 64, 0)), path.Filename().NativeBytes() + '\0');
    }
    EXPECT_EQ(found, std::set<std::string>(std::begin(names), std::end(names)));
    // Listing the subdirectory directly must give the very same paths as reaching it by recursion.
    EXPECT_EQ(files->ListFiles(P("dumps/sub"), {u"dmp"}, true), listed);
}
