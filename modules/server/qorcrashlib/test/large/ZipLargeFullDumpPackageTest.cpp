// A crash package holding a 4.5 GiB full dump (a sparse file), made and zipped by the
// package manager in a child process whose peak memory is measured on its own: the
// package pipeline streams the dump and never holds it in memory.

#include "../CrashWorld.h"
#include "../ZipCheckers.h"
#include "PackageManager.h"
#include "testsupport/Sanitizers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

using namespace QorErrorReporting;

namespace {

// This is 4831838208, above the 4294967295 that a 32-bit size field of a zip can hold.
constexpr std::uint64_t kFullDumpSize = std::uint64_t(9) << 29; // 4.5 GiB
constexpr long kMemoryLimitKB = 64 * 1024;

class LargePackage : public qortest::CrashWorld {};

} // namespace

TEST_F(LargePackage, AFullDumpOfFourAndAHalfGibibytesIsZippedInBoundedMemory)
{
    const std::string folder = CrashFolder(qortest::kCid1);
    Put(folder + "/giant.7000.dmp", "MDMP small dump");
    const std::string full = Put(folder + "/giant.7000.full.dmp", "MDMP head of the full dump");
    // Growing the file keeps the head written above and leaves a hole that reads as zeros.
    ASSERT_EQ(::truncate(full.c_str(), off_t(kFullDumpSize)), 0);
    // The dump's stem and the crash id together name both the manifest, in the crash folder, and
    // the zip, in the data directory.
    const std::string name = "giant.7000." + qortest::kCid1;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 1;
        try {
            // Created after the fork, so the scan counts towards the measured peak as well as the
            // zip.
            PackageManager manager({TPath(Dumps())}, TPath(Data()));
            manager.SetUploadFullDumps(true);
            const auto pending = manager.GetPackagesPendingUpload();
            // Both dumps must come out as one pending package. With any other count, or after an
            // exception, the code stays 1 and the parent reports the failure.
            if (pending.size() == 1) {
                pending[0]->SetUploadStatus(UploadStatus::Started);
                manager.ZipPackage(*pending[0]);
                code = 0;
            }
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scan or zip failed";
    if (!qortest::kSanitizerShadowMemory) {
        EXPECT_LT(usage.ru_maxrss, kMemoryLimitKB) << "peak memory of the scan and zip in KiB";
    }
    std::printf("packaged and zipped a %llu-byte full dump, peak memory %ld KiB\n",
                (unsigned long long)kFullDumpSize, usage.ru_maxrss);

    const std::string manifest = qortest::ReadFile(folder + "/" + name + ".manifest");
    // The trailing comma makes the whole number match, not just a prefix. A size cut to 32 bits
    // would read 536870912 here.
    EXPECT_NE(manifest.find("\"size\":" + std::to_string(kFullDumpSize) + ","), std::string::npos) << manifest;
    const auto described = qortest::RunCommand(
        "/usr/bin/python3 -c 'import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
        "print(i.filename, i.file_size)' " +
        qortest::Quote(Data() + "/" + name + ".package.zip"));
    // The order of entries is checked too: manifest, small dump, full dump. The 15 is the length
    // of "MDMP small dump", and the manifest's size must equal that of the file in the crash
    // folder.
    EXPECT_EQ(described.output, name + ".manifest " + std::to_string(manifest.size()) + "\ngiant.7000.dmp 15\n" +
                                    "giant.7000.full.dmp " + std::to_string(kFullDumpSize) + "\n");
}
