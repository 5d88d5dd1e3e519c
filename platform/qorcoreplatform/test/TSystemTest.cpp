/*
 * Checks parsers that draw system facts from file text, and the lookup of the home directory. The
 * parser tests pass literal text, so their results do not depend on the machine they run on. The
 * home tests change HOME and the password database's answer through scoped helpers. The last test
 * forks, because the change of user it needs would otherwise hit every test after it.
 */
#include "qorcoreplatform/TSystem.h"

#include "qorsys/QorvaneException.h"
#include "testsupport/ExpectThrown.h"
#include "testsupport/PasswordDatabaseHome.h"
#include "testsupport/ScopedEnv.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

TEST(TSystemTest, OsReleaseValues)
{
    // PRETTY_NAME stands before NAME, and VERSION_ID before ID, so a search that matched only the
    // tail of a key would return the wrong value. Quotes are stripped, and a bare value such as
    // debian is taken as it is.
    const TString text = u"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n";
    EXPECT_EQ(TSystem::OsReleaseValue(text, u"NAME"), TString(u"Debian GNU/Linux"));
    EXPECT_EQ(TSystem::OsReleaseValue(text, u"VERSION_ID"), TString(u"12"));
    EXPECT_EQ(TSystem::OsReleaseValue(text, u"ID"), TString(u"debian"));
    EXPECT_EQ(TSystem::OsReleaseValue(text, u"MISSING"), TString());
}

TEST(TSystemTest, VersionNumbers)
{
    // Missing parts count as 0 and a fourth part is dropped. "22.04" gives minor 4, and
    // "6.1.0-18-amd64" stops at the dash. When the major number overflows, the parts after it are
    // not used either: "99999999999.1" gives 0, 0, 0.
    struct Case {
        const char16_t* text;
        unsigned major, minor, patch;
    } const cases[] = {
        {u"12", 12, 0, 0},       {u"22.04", 22, 4, 0},   {u"6.1.0-18-amd64", 6, 1, 0},
        {u"13.6.0", 13, 6, 0},   {u"3.19.1.5", 3, 19, 1}, {u"", 0, 0, 0},
        {u"rolling", 0, 0, 0},   {u"99999999999.1", 0, 0, 0},
    };
    for (const auto& c : cases) {
        const TSystem::Version v = TSystem::ParseVersion(c.text);
        EXPECT_EQ(v.major, c.major) << TString(c.text).toStdString();
        EXPECT_EQ(v.minor, c.minor) << TString(c.text).toStdString();
        EXPECT_EQ(v.patch, c.patch) << TString(c.text).toStdString();
    }
}

TEST(TSystemTest, ProcessorAndDomainFromLocalFiles)
{
    EXPECT_EQ(TSystem::CpuInfoModel(u"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"),
              TString(u"Intel(R) Xeon(R) CPU @ 2.20GHz"));
    // Without a "model name" line, the "Model" line supplies the answer.
    EXPECT_EQ(TSystem::CpuInfoModel(u"processor\t: 0\nBogoMIPS\t: 50.00\nModel\t\t: Raspberry Pi 4 Model B\n"),
              TString(u"Raspberry Pi 4 Model B"));
    EXPECT_EQ(TSystem::CpuInfoModel(u""), TString());

    // Of several search domains the first is taken.
    EXPECT_EQ(TSystem::ResolvConfDomain(u"# comment\nsearch corp.example.com example.com\nnameserver 10.0.0.1\n"),
              TString(u"corp.example.com"));
    EXPECT_EQ(TSystem::ResolvConfDomain(u"search a.example\ndomain b.example\n"), TString(u"b.example"));
    EXPECT_EQ(TSystem::ResolvConfDomain(u"nameserver 127.0.0.53\n"), TString());
}

TEST(TSystemTest, TracerFromProcStatus)
{
    // 0 means that no process is tracing, and a status text without the line gives the same
    // answer.
    EXPECT_EQ(TSystem::TracerPid(u"Name:\tprog\nState:\tS (sleeping)\nTracerPid:\t4242\nUid:\t1000\n"), 4242);
    EXPECT_EQ(TSystem::TracerPid(u"Name:\tprog\nTracerPid:\t0\n"), 0);
    EXPECT_EQ(TSystem::TracerPid(u""), 0);
}

// The home comes from HOME, else from the password database when the directory it names
// exists; an account with neither has none, and asking for it says what is missing.
TEST(HomePathTest, HomeVariableElseThePasswordDatabaseElseAClearError)
{
    qortest::ScopedEnv env;
    const qortest::TempDir home;
    qortest::PasswordDatabaseHome database(home.str());
    env.Set("HOME", "/some/where");
    EXPECT_EQ(HomePath().ToUtf8(), "/some/where");
    // An empty or relative HOME counts as no HOME, so the database's directory is the answer.
    for (const char* unusable : {"", "relative/home"}) {
        env.Set("HOME", unusable);
        EXPECT_EQ(HomePath().ToUtf8(), home.str()) << unusable;
    }
    env.Unset("HOME");
    EXPECT_EQ(HomePath().ToUtf8(), home.str());

    // Each of these leaves the account without a home. FindHomePath reports that with an empty
    // path, HomePath with an exception.
    for (const std::string& none : {std::string(), home / "nonexistent", std::string("relative/home")}) {
        database.Set(none);
        EXPECT_TRUE(FindHomePath().IsEmpty()) << none;
        const auto e = qortest::ExpectThrown<QorvaneException>([] { HomePath(); });
        const std::string message = e.GetMessage().toStdString();
        EXPECT_NE(message.find("HOME"), std::string::npos) << message;
        EXPECT_NE(message.find("password database"), std::string::npos) << message;
    }
}

// The same through the password database itself, for an account it does not know.
TEST(HomePathTest, AnAccountThePasswordDatabaseDoesNotKnowHasNone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "not root: becoming an account the password database does not know needs root";
    qortest::ScopedEnv env;
    env.Unset("HOME");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once setuid has given up root, setgid would be refused.
        if (::setgid(4242) != 0 || ::setuid(4242) != 0)
            ::_exit(2);
        // The exit code carries the child's result: 2 for a failed switch of account, 3 for no
        // exception, 4 for a wrong message or a home found after all. _exit keeps the child from
        // running the exit handlers it inherited from the test program.
        try {
            HomePath();
            ::_exit(3);
        } catch (const QorvaneException& e) {
            const std::string message = e.GetMessage().toStdString();
            const bool named = message.find("HOME") != std::string::npos &&
                               message.find("password database") != std::string::npos;
            ::_exit(named && FindHomePath().IsEmpty() ? 0 : 4);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
