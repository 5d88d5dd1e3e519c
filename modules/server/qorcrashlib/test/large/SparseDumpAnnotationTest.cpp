// Annotations of dumps of 6 GiB and 4.5 GiB (sparse files from the fixture
// generator): one at the start of the dump, one whose structures lie just below the
// 4 GiB offset limit. The reads run in a child process so that its peak memory can be
// measured on its own.

#include "../CrashFixtures.h"
#include "CrashpadAnnotationReader.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

using namespace QorErrorReporting;

namespace {

constexpr long kMemoryLimitKB = 64 * 1024;

} // namespace

TEST(SparseDumpAnnotation, SixGibibyteDumpsReadInBoundedMemory)
{
    qortest::TempDir dir;
    const auto world = qortest::MakeCrashFixture("sparse-large", dir.path() / "world");
    std::vector<std::pair<std::string, std::string>> dumps; // path, expected annotation
    for (const auto& record : world.at("annotations"))
        dumps.emplace_back(record.at("dump").get<std::string>(), record.at("annotation").get<std::string>());
    ASSERT_EQ(dumps.size(), 2u);

    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        for (const auto& [path, expected] : dumps) {
            const std::optional<TString> value = ReadCrashpadSimpleAnnotation(TPath(path), u"crash-manifest-data");
            if (!value || value->toStdString() != expected) {
                std::fprintf(stderr, "%s: read %s\n", path.c_str(), value ? value->toStdString().c_str() : "no value");
                ++failures;
            }
        }
        ::_exit(failures);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "annotations not read as expected";
    if (!qortest::kSanitizerShadowMemory) {
        EXPECT_LT(usage.ru_maxrss, kMemoryLimitKB) << "peak memory of the reads in KiB";
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("read the annotations of a 6 GiB and a 4.5 GiB dump in %.3f s, peak memory %ld KiB\n", seconds,
                usage.ru_maxrss);
}
