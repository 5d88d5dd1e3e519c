// The crash reporter's work on one crash folder of many files, at two sizes in one run: a
// folder of 1,000 files (the baseline) and one of 16,000 (or as many as the first argument
// says). Each holds one dump and logs of the same crash. Four phases, each as "send-crashes"
// runs it:
//   first scan   the files are found and made into one package
//   next scan    the files are found again and each is looked up in the package that holds it
//   zip          the package's files go into its zip, each looked up in the package
//   clean-up     the package is done: its files are compared with what it sent and deleted
// Prints each phase's time per file at both sizes and their ratio: 1.0 means the phase's
// time grows with the number of files, the size ratio (16) that it grows with its square.
//
//   crash_folder_bench [files, default 16000] [directory, default $TMPDIR or /tmp]

#include "Config.h"
#include "CrashPackage.h"
#include "Logger.h"
#include "PackageManager.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

using namespace QorErrorReporting;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPhases[] = {"first scan", "next scan", "zip", "clean-up"};
constexpr int kPhaseCount = 4;

double Seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Write(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// The four phases on a crash folder of `files` files below `dir`; their times in seconds.
std::array<double, kPhaseCount> Run(const fs::path& dir, int files)
{
    const fs::path dumps = dir / "dumps", data = dir / "data", logs = dir / "logs";
    const fs::path folder = dumps / "0123456789abcdef0123456789abcdef.crash";
    fs::create_directories(folder);
    fs::create_directories(logs);
    Write(folder / "worker.4242.dmp", "MDMP and the rest of a dump");
    for (int i = 1; i < files; ++i)
        Write(folder / ("worker.4242.n" + std::to_string(i) + ".log"), "a line of the crash's log\n");
    const fs::path config = dir / "reporter.yml";
    Write(config, "servercrashupload.data.dir: " + data.string() + "\nservercrashupload.dump.dirs: " + dumps.string() +
                      "\nservercrashupload.log.dir: " + logs.string() + "\n");
    Config::GetInstance()->Initialize(TPath(config.string()));
    Logger::StartLogging(TPath((logs / "qorcrashreporter.txt").string()), 0);

    const auto scan = [&] {
        PackageManager manager({TPath(dumps.string())}, TPath(data.string()));
        return manager.GetPackagesPendingUpload();
    };
    std::array<double, kPhaseCount> times{};
    std::shared_ptr<CrashPackage> package;
    times[0] = Seconds([&] { package = scan().at(0); });
    times[1] = Seconds([&] { package = scan().at(0); });
    times[2] = Seconds([&] { PackageManager({}, TPath(data.string())).ZipPackage(*package); });
    package->SetUploadStatus(UploadStatus::Complete);
    times[3] = Seconds([&] { scan(); });
    Logger::StopLogging();
    if (fs::exists(folder))
        std::fprintf(stderr, "the crash folder was not cleaned up: %s\n", folder.c_str());
    return times;
}

} // namespace

int main(int argc, char** argv)
{
    const int large = argc > 1 ? std::atoi(argv[1]) : 16000;
    const int small = 1000;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
    const fs::path dir = base / ("crash-folder-bench-" + std::to_string(::getpid()));

    const auto baseline = Run(dir / "small", small);
    const auto measured = Run(dir / "large", large);
    if (!std::getenv("QOR_BENCH_KEEP"))
        fs::remove_all(dir);

    std::printf("%-12s %14s %14s %8s\n", "phase", "us/file @1000", "us/file @large", "ratio");
    for (int i = 0; i < kPhaseCount; ++i) {
        const double perSmall = baseline[i] / small * 1e6, perLarge = measured[i] / large * 1e6;
        std::printf("%-12s %14.1f %14.1f %8.2f\n", kPhases[i], perSmall, perLarge, perLarge / perSmall);
    }
    double total = 0;
    for (double t : measured)
        total += t;
    std::printf("%d files in one crash folder: %.2f s for the four phases (1.0 per phase: linear, %.0f: quadratic)\n",
                large, total, double(large) / small);
    return 0;
}
