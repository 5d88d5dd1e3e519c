// The crash reporter's package pipeline, in one run:
//
// 1. Zip + encrypt throughput of a dump (random, then compressible): the reporter's zip
//    writer (deflate level 1) followed by its AES-256-GCM file encryption, against zlib
//    deflate level 1 of the same file alone (read, compress, output dropped). The ratio is
//    the baseline's time over the pipeline's: 1.0 means the pipeline costs nothing beyond
//    deflate.
// 2. Peak memory (maximum resident set) of "send-crashes" uploading one dump of each
//    size to the local collection service of tests/peers, measured by the kernel for the
//    child process. It must stay flat: nothing the size of a dump, zip or part is held.
//
//   upload_pipeline_bench [dump MiB for throughput, default 1024] [dump MiB for memory,
//                          default "200,2048"] [directory, default $TMPDIR or /tmp]

#include "Crypto.h"
#include "Filesystem.h"
#include "qorcoreplatform/TFile.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

using namespace QorErrorReporting;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kChunk = 256 * 1024; // what the zip writer reads at a time

double CpuNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Wall-clock and this thread's CPU seconds of `work`. All the work measured here runs
// on the calling thread, so CPU time shows its cost when other load on the machine
// stretches the wall clock.
struct Timing {
    double wall = 0;
    double cpu = 0;
    Timing& operator+=(const Timing& other)
    {
        wall += other.wall;
        cpu += other.cpu;
        return *this;
    }
};

Timing Measure(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = CpuNow();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), CpuNow() - cpuStart};
}

double Seconds(const std::function<void()>& work)
{
    return Measure(work).wall;
}

// A dump of `mib` MiB: random bytes, or text-like records that deflate to about a fifth.
void WriteDump(const fs::path& path, std::size_t mib, bool compressible)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(42);
    std::vector<char> block(kMiB);
    static const char* const kWords[] = {"thread", "frame", "module", "0x7ffd", "libqorcore.so", "stack",
                                         "register", "rip", "rsp", "exception", "memory", "region"};
    out.write("MDMP\x93\xa7\0\0", 8);
    for (std::size_t i = 0; i < mib; ++i) {
        if (compressible) {
            std::size_t at = 0;
            while (at < block.size()) {
                const std::string record = std::string(kWords[random() % 12]) + " " + std::to_string(random() % 100000) +
                                           " " + kWords[random() % 12] + "\n";
                const std::size_t n = std::min(record.size(), block.size() - at);
                std::copy_n(record.data(), n, block.data() + at);
                at += n;
            }
        } else {
            for (std::size_t j = 0; j < block.size(); j += 8) {
                const std::uint64_t value = random();
                std::memcpy(block.data() + j, &value, 8);
            }
        }
        out.write(block.data(), std::streamsize(block.size()));
    }
    out.close();
    // On the disk before anything is timed, so its write-back competes with nothing measured.
    TFile(TPath(TString::fromStdString(path.string())), TFile::Mode::Read).Sync();
}

// zlib deflate level 1 of the file, the output dropped: the work no zip can avoid.
void DeflateAlone(const fs::path& path)
{
    TFile in(TPath(TString::fromStdString(path.string())), TFile::Mode::Read);
    std::vector<unsigned char> input(kChunk), output(kChunk + kChunk / 2);
    z_stream stream{};
    deflateInit2(&stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    for (;;) {
        const std::size_t n = in.Read(input.data(), input.size());
        stream.next_in = input.data();
        stream.avail_in = uInt(n);
        const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = output.data();
            stream.avail_out = uInt(output.size());
            deflate(&stream, flush);
        } while (stream.avail_out == 0);
        if (n == 0)
            break;
    }
    deflateEnd(&stream);
}

// The reporter's two steps, timed apart: its zip writer, then its file encryption.
std::pair<Timing, Timing> ZipAndEncrypt(const fs::path& dump, const fs::path& zip, const fs::path& encrypted)
{
    const TPath zipPath(TString::fromStdString(zip.string()));
    const Timing zipping = Measure([&] {
        if (!Filesystem::GetInstance()->ZipFiles(zipPath, {TPath(TString::fromStdString(dump.string()))}))
            throw std::runtime_error("zip failed");
    });
    Crypto* crypto = Crypto::GetInstance();
    const Timing encrypting = Measure([&] {
        crypto->AesGcmEncrypt(zipPath, TPath(TString::fromStdString(encrypted.string())), crypto->GetRandomBytes(32),
                              crypto->GetRandomBytes(12), 16);
    });
    return {zipping, encrypting};
}

void Throughput(const fs::path& dir, std::size_t mib)
{
    std::printf("Zip + encrypt of a %zu MiB dump against zlib deflate level 1 alone (best of 3, interleaved; the "
                "ratio is deflate's time over the pipeline's, wall clock and CPU):\n",
                mib);
    for (const bool compressible : {false, true}) {
        const fs::path dump = dir / "throughput.dmp", zip = dir / "throughput.zip", encrypted = dir / "throughput.enc";
        WriteDump(dump, mib, compressible);
        Timing alone{1e300, 1e300}, pipeline{1e300, 1e300}, zipping, encrypting;
        for (int run = 0; run < 3; ++run) {
            const Timing a = Measure([&] { DeflateAlone(dump); });
            alone = {std::min(alone.wall, a.wall), std::min(alone.cpu, a.cpu)};
            auto [z, e] = ZipAndEncrypt(dump, zip, encrypted);
            Timing both = z;
            both += e;
            if (both.wall < pipeline.wall)
                std::tie(zipping, encrypting) = std::tuple(z, e);
            pipeline = {std::min(pipeline.wall, both.wall), std::min(pipeline.cpu, both.cpu)};
        }
        const double zipShare = double(fs::file_size(zip)) / double(fs::file_size(dump));
        std::printf("  %-12s deflate alone %6.1f MiB/s   zip + encrypt %6.1f MiB/s (zip %.1f s, encrypt %.1f s)   "
                    "ratio %.2f (CPU %.2f)   zip %.0f%% of the dump\n",
                    compressible ? "compressible" : "random", double(mib) / alone.wall, double(mib) / pipeline.wall,
                    zipping.wall, encrypting.wall, alone.wall / pipeline.wall, alone.cpu / pipeline.cpu,
                    100 * zipShare);
        fs::remove(dump);
        fs::remove(zip);
        fs::remove(encrypted);
    }
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd,
            const fs::path& output)
{
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Every variable of this process but the proxy ones, and the given ones.
std::vector<std::string> Environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name.find("proxy") == std::string::npos && name.find("PROXY") == std::string::npos &&
            name.rfind("qorcrashreporter_", 0) != 0 && name != "HOME" && name.rfind("XDG_", 0) != 0 &&
            name != "SSL_CERT_FILE")
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void PeakMemory(const fs::path& dir, const std::vector<std::size_t>& sizes)
{
    const fs::path svcDir = dir / "service";
    fs::create_directories(svcDir);
    const pid_t service = Spawn({"/usr/bin/python3", std::string(QOR_PEERS_DIR) + "/collection_service.py", "--dir",
                                 svcDir.string()},
                                Environment({}), "", svcDir / "service.out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(svcDir / "service.json") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(svcDir / "service.json")) {
        ::kill(service, SIGTERM);
        throw std::runtime_error("the collection service did not start; see " + (svcDir / "service.out").string());
    }
    const auto info = nlohmann::json::parse(Slurp(svcDir / "service.json"));

    std::printf("Peak memory of \"send-crashes\" uploading one random dump:\n");
    for (const std::size_t mib : sizes) {
        const fs::path root = dir / ("run-" + std::to_string(mib));
        const fs::path dumps = root / "dumps", data = root / "data", home = root / "home";
        fs::create_directories(home);
        WriteDump(dumps / "0123456789abcdef0123456789abcdef.crash" / "qorbench.4242.dmp", mib, false);
        std::ofstream(root / "reporter.yml") << "servercrashupload.data.dir: " << data.string()
                                             << "\nservercrashupload.dump.dirs: " << dumps.string() << "\n";
        const auto env = Environment({"HOME=" + home.string(), "XDG_STATE_HOME=" + (root / "state").string(),
                                      "XDG_CONFIG_HOME=" + (root / "config").string(),
                                      "SSL_CERT_FILE=" + info["ca_file"].get<std::string>(),
                                      "qorcrashreporter_upload_endpoint=" + info["url"].get<std::string>(),
                                      "qorcrashreporter_rsa_endpoint=" + info["key_url"].get<std::string>()});
        const auto start = std::chrono::steady_clock::now();
        const pid_t reporter = Spawn({QOR_REPORTER_PROGRAM, "--command", "send-crashes", "--config-file",
                                      (root / "reporter.yml").string()},
                                     env, root.string(), root / "reporter.out");
        int status = 0;
        rusage usage{};
        ::wait4(reporter, &status, 0, &usage);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool uploaded = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                              Slurp(root / "reporter.out").find("Successfully uploaded '1' crash package(s)") !=
                                  std::string::npos;
        std::printf("  %5zu MiB dump: peak %6.1f MiB  %s in %.1f s\n", mib, double(usage.ru_maxrss) / 1024.0,
                    uploaded ? "uploaded" : "FAILED (see reporter.out)", seconds);
        if (uploaded)
            fs::remove_all(root);
        fs::remove_all(svcDir / "uploads");
    }
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    std::vector<std::size_t> sizes;
    std::stringstream list(argc > 2 ? argv[2] : "200,2048");
    for (std::string item; std::getline(list, item, ',');)
        sizes.push_back(std::stoul(item));
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::path(tmp && *tmp ? tmp : "/tmp");
    const fs::path dir = base / ("qor-upload-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    try {
        Throughput(dir, mib);
        PeakMemory(dir, sizes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
