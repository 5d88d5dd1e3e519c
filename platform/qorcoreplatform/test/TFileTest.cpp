/*
 * Checks how TFile and TAtomicFile treat a symbolic link planted where a file is to be written.
 * The fixture gives each test a fresh directory holding "link" and "victim"; the tests then look
 * at the names, the contents and the victim.
 */
#include "qorcoreplatform/TFile.h"

#include "testsupport/PlantedLinks.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TFileTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without its link.
    void SetUp() override { ASSERT_TRUE(links.At(link)); }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The order of these members matters: links needs the directory's path and victim refers into
    // links. Destruction runs in reverse, so the directory goes last.
    qortest::TempDir dir;
    qortest::PlantedLinks links{dir.path()};
    const std::string& victim = links.Victim();
    std::string link = dir / "link";
};

TEST_F(TFileTest, NoModeWritesThroughALink)
{
    for (const TFile::Mode mode : {TFile::Mode::Write, TFile::Mode::Append, TFile::Mode::ReadWrite, TFile::Mode::CreateNew}) {
        EXPECT_THROW(TFile(TPath(link), mode), TPath::Exception) << int(mode);
    }
    EXPECT_TRUE(links.VictimUntouched());
    TFile(TPath(link), TFile::Mode::Read); // reading follows links
}

TEST_F(TFileTest, AnAtomicFileAppearsOnlyWhenCommittedAndReplacesALink)
{
    // With a umask of 0 nothing is masked out, so the 0600 checked below must come from the file's
    // creation itself.
    const mode_t umask = ::umask(0);
    {
        TAtomicFile abandoned{TPath(link)};
        abandoned.Write("partial", 7);
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"link", "victim"})) << "an abandoned file is removed";
    {
        TAtomicFile file{TPath(link)};
        EXPECT_EQ(file.GetPath().Parent(), TPath(link).Parent());
        EXPECT_TRUE(file.GetPath().Filename().NativeString().startsWith(u"link.tmp-"));
        file.Write("complete", 8);
        file.Commit();
    }
    ::umask(umask);
    EXPECT_EQ(Names(), (std::vector<std::string>{"link", "victim"}));
    EXPECT_TRUE(links.VictimUntouched());
    EXPECT_EQ(qortest::ReadFile(link), "complete");
    // lstat looks at the name itself; stat would follow a remaining link and report a regular file
    // too.
    struct stat st{};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Two calls for one path must differ, or two writers could share a temporary file.
    EXPECT_NE(TemporaryPathBeside(TPath(victim)), TemporaryPathBeside(TPath(victim)));
    EXPECT_THROW(TAtomicFile(TPath(dir / "missing/file")), TPath::Exception);
}

} // namespace
