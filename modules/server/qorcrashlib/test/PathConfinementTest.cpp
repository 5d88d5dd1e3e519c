/*
 * Builds small directory trees in temporary directories and checks which paths
 * PathConfinement::Allows accepts. The first test passes the roots directly and compares the
 * verdict for each path with a table, so links, dots, pipes and name prefixes are covered against
 * real file-system entries. The second takes the roots from a configuration installed through
 * Singleton<Config>.
 */
#include "Config.h"
#include "PathConfinement.h"
#include "Singleton.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

using namespace QorErrorReporting;
namespace fs = std::filesystem;

TEST(PathConfinement, OnlyFilesInsideTheRootsOnceLinksAndDotsAreResolved)
{
    qortest::TempDir dir;
    // logs-old shares its first letters with the root logs, so a plain string prefix test would
    // wrongly accept it.
    for (const char* d : {"dumps/sub", "logs", "logs-old", "outside"})
        fs::create_directories(dir.path() / d);
    for (const char* f : {"dumps/sub/a.dmp", "logs/a.txt", "logs-old/a.txt", "outside/secret.txt"})
        qortest::WriteFile(dir / f, "x");
    // The three links cover different directions: from a root to outside, from one root into the
    // other, and from outside into a root. Only where the link ends decides the verdict, not where
    // it is written.
    fs::create_symlink(dir.path() / "outside" / "secret.txt", dir.path() / "logs" / "escape.txt");
    fs::create_symlink(dir.path() / "logs" / "a.txt", dir.path() / "dumps" / "to-log.txt");
    fs::create_directory_symlink(dir.path() / "logs", dir.path() / "outside" / "logs-link");
    ::mkfifo((dir / "logs/pipe").c_str(), 0600);

    // A root written with a trailing separator and one that is a path through "..".
    const PathConfinement confinement({TPath(dir / "dumps/"), TPath(dir / "outside/../logs")});
    const std::pair<std::string, bool> cases[] = {
        {dir / "dumps/sub/a.dmp", true},
        {dir / "logs/a.txt", true},
        {dir / "logs/not-yet-written.txt", true},
        {dir / "dumps/to-log.txt", true},                // a link that stays inside
        {dir / "outside/logs-link/a.txt", true},         // reached through a link, but lies inside
        {dir / "outside/secret.txt", false},
        {dir / "logs/../outside/secret.txt", false},
        {dir / "logs/escape.txt", false},                // a link that leads out
        {dir / "logs-old/a.txt", false},                 // a sibling whose name starts like a root
        {dir / "logs", false},                           // a directory
        {dir / "logs/pipe", false},                      // a pipe would block a reader
        {"logs/a.txt", false},                           // relative
        {"", false},
    };
    for (const auto& [path, allowed] : cases)
        EXPECT_EQ(confinement.Allows(TPath(path)), allowed) << path;

    // With no roots at all nothing is allowed, not even a file that exists.
    EXPECT_FALSE(PathConfinement({}).Allows(TPath(dir / "logs/a.txt")));
}

TEST(PathConfinement, FromConfigAllowsTheDumpAndLogDirectories)
{
    qortest::TempDir dir;
    const std::string config = dir / "qorcrashreporter.yml";
    qortest::WriteFile(config, "servercrashupload.dump.dirs: [" + dir / "d1" + ", " + dir / "d2" + "]\n" +
                                   "servercrashupload.log.dir: " + dir / "logs" + "\n");
    Config instance;
    // Initialize must come before FromConfig, which takes the roots from the installed instance.
    instance.Initialize(TPath(config));
    Singleton<Config>::SetTestInstance(&instance);
    const PathConfinement confinement = PathConfinement::FromConfig();
    // The instance is a local object, so it is taken out again before it goes out of scope. The
    // checks below run without it.
    Singleton<Config>::SetTestInstance(nullptr);

    // The test creates none of these directories, so a root and a file that do not exist yet still
    // count as inside.
    EXPECT_TRUE(confinement.Allows(TPath(dir / "d1/x.log")));
    EXPECT_TRUE(confinement.Allows(TPath(dir / "d2/x.log")));
    EXPECT_TRUE(confinement.Allows(TPath(dir / "logs/x.log")));
    EXPECT_FALSE(confinement.Allows(TPath(dir / "data/x.log")));
}
