// The crash reporter's package pipeline, in one run:
//
// 1. Zip + encrypt of a dump (random, then compressible): the reporter's zip writer
//    followed by its AES-256-GCM file encryption, both written and synced as the reporter
//    does, against
//    - zlib deflate level 1 of the same file alone (read, compress, output dropped): the
//      ratio is deflate's time over the pipeline's, wall clock and CPU, so 2.0 means the
//      pipeline takes half the time of deflate level 1 alone;
//    - the disk: write + fsync of as many bytes as the pipeline writes (the zip and the
//      encrypted copy), so 1.0 means the pipeline runs at the speed of the disk;
//    with the zip's size against zlib level 1's output, and where the time goes.
// 2. The upload phase alone: the parts of one package (after zip and encryption) sent by
//    "send-crashes" to the local collection service of tests/peers, against `curl -T` of
//    the same bytes to the same service, both timed by the service itself; with the CPU
//    that the service and the client spend meanwhile, which shows which side is the bound.
// 3. Peak memory (maximum resident set) of "send-crashes" uploading one dump of each
//    size, measured by the kernel for the child process. It must stay flat: nothing the
//    size of a dump, zip or part is held.
//
// Every figure is the best of 3 runs, interleaved so that a passing load hits all sides.
// The load average is printed before and after: other work on the machine makes the wall
// clock figures noisy, the CPU figures much less so.
//
//   upload_pipeline_bench [dump MiB for throughput and upload, default 1024]
//                         [dump MiB for memory, default "200,2048"] [directory, default $TMPDIR or /tmp]

#include "Crypto.h"
#include "Filesystem.h"
#include "qorcoreplatform/TFile.h"

#include <isa-l/igzip_lib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

using namespace QorErrorReporting;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kChunk = 256 * 1024; // what the zip writer reads at a time
constexpr int kRuns = 3;

double ProcessCpuNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double WallNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Wall-clock seconds and this process's CPU seconds (all its threads, user and system).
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
    const double cpuStart = ProcessCpuNow();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), ProcessCpuNow() - cpuStart};
}

// The best (lowest) wall and CPU of several runs, kept apart.
struct Best {
    Timing best{1e300, 1e300};
    void Add(const Timing& t)
    {
        best.wall = std::min(best.wall, t.wall);
        best.cpu = std::min(best.cpu, t.cpu);
    }
};

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

TPath P(const fs::path& path)
{
    return TPath(TString::fromStdString(path.string()));
}

// A dump of `mib` MiB: random bytes, or text-like records that deflate to about a third.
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
    TFile(P(path), TFile::Mode::Read).Sync();
}

// zlib deflate level 1 of the file, the output dropped: the work no zip can avoid.
// Returns the size of the deflate stream.
std::uint64_t DeflateAlone(const fs::path& path)
{
    TFile in(P(path), TFile::Mode::Read);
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
    const std::uint64_t size = stream.total_out;
    deflateEnd(&stream);
    return size;
}

// ISA-L deflate level 1 of the file, the output dropped: the zip writer's engine alone.
void IsalAlone(const fs::path& path)
{
    TFile in(P(path), TFile::Mode::Read);
    std::vector<unsigned char> input(kChunk), output(kChunk), level(ISAL_DEF_LVL1_DEFAULT);
    auto stream = std::make_unique<isal_zstream>();
    isal_deflate_init(stream.get());
    stream->level = 1;
    stream->level_buf = level.data();
    stream->level_buf_size = std::uint32_t(level.size());
    for (;;) {
        const std::size_t n = in.Read(input.data(), input.size());
        stream->next_in = input.data();
        stream->avail_in = std::uint32_t(n);
        stream->end_of_stream = n == 0;
        do {
            stream->next_out = output.data();
            stream->avail_out = std::uint32_t(output.size());
            isal_deflate(stream.get());
        } while (stream->avail_in > 0 || (n == 0 && stream->internal_state.state != ZSTATE_END));
        if (n == 0)
            break;
    }
}

// The reporter's two steps, timed apart: its zip writer, then its file encryption. Each
// writes its file under a temporary name, syncs it and renames it into place.
std::pair<Timing, Timing> ZipAndEncrypt(const fs::path& dump, const fs::path& zip, const fs::path& encrypted)
{
    const Timing zipping = Measure([&] {
        if (!Filesystem::GetInstance()->ZipFiles(P(zip), {P(dump)}))
            throw std::runtime_error("zip failed");
    });
    Crypto* crypto = Crypto::GetInstance();
    const Timing encrypting = Measure([&] {
        crypto->AesGcmEncrypt(P(zip), P(encrypted), crypto->GetRandomBytes(32), crypto->GetRandomBytes(12), 16);
    });
    return {zipping, encrypting};
}

// Durable writes of files of the given sizes, one after the other, each written in 1 MiB
// writes and then fsynced: what the disk asks for the bytes, whoever writes them.
Timing DiskWrite(const fs::path& dir, const std::vector<std::uint64_t>& sizes)
{
    std::vector<char> block(kMiB);
    std::mt19937_64 random(7);
    for (std::size_t j = 0; j < block.size(); j += 8) {
        const std::uint64_t value = random();
        std::memcpy(block.data() + j, &value, 8);
    }
    Timing total;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const fs::path path = dir / ("disk-" + std::to_string(i) + ".bin");
        total += Measure([&] {
            TFile out(P(path), TFile::Mode::Write);
            for (std::uint64_t left = sizes[i]; left > 0;) {
                const std::size_t n = std::size_t(std::min<std::uint64_t>(left, block.size()));
                out.Write(block.data(), n);
                left -= n;
            }
            out.Sync();
        });
        fs::remove(path);
    }
    return total;
}

// Output and exit status of a shell command.
std::pair<int, std::string> Run(const std::string& command)
{
    std::string output;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return {-1, ""};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        output.append(buf, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Readers that share no code with ours: unzip -t and Python's zipfile (every entry's CRC).
std::string CheckZip(const fs::path& zip)
{
    const auto unzip = Run("unzip -tq " + Quote(zip.string()));
    const auto python = Run("/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                            "print(\"ok\" if z.testzip() is None else \"bad\")' " +
                            Quote(zip.string()));
    return std::string("unzip -t ") + (unzip.first == 0 ? "ok" : "FAILED") + ", Python zipfile " +
           (python.first == 0 && python.second.find("ok") != std::string::npos ? "ok" : "FAILED");
}

void Throughput(const fs::path& dir, std::size_t mib)
{
    std::printf("Zip + encrypt of a %zu MiB dump, each file written and synced, against zlib deflate level 1 alone "
                "and against the disk (best of %d, interleaved; CPU is the process's, all threads):\n",
                mib, kRuns);
    for (const bool compressible : {false, true}) {
        const fs::path dump = dir / "throughput.dmp", zip = dir / "throughput.zip", encrypted = dir / "throughput.enc";
        WriteDump(dump, mib, compressible);
        Best alone, isal, pipeline, zipping, encrypting, disk, diskZip;
        std::uint64_t zlibSize = 0, zipSize = 0, encryptedSize = 0;
        for (int run = 0; run < kRuns; ++run) {
            alone.Add(Measure([&] { zlibSize = DeflateAlone(dump); }));
            isal.Add(Measure([&] { IsalAlone(dump); }));
            auto [z, e] = ZipAndEncrypt(dump, zip, encrypted);
            zipping.Add(z);
            encrypting.Add(e);
            Timing both = z;
            both += e;
            pipeline.Add(both);
            zipSize = fs::file_size(zip);
            encryptedSize = fs::file_size(encrypted);
            const Timing d = DiskWrite(dir, {zipSize, encryptedSize});
            disk.Add(d);
            diskZip.Add(DiskWrite(dir, {zipSize}));
        }
        const char* kind = compressible ? "compressible" : "random";
        const double written = double(zipSize + encryptedSize) / double(kMiB);
        std::printf("  %s:\n", kind);
        std::printf("    zlib level 1 alone  %6.2f s (CPU %6.2f s)  %7.1f MiB/s\n", alone.best.wall, alone.best.cpu,
                    double(mib) / alone.best.wall);
        std::printf("    zip + encrypt       %6.2f s (CPU %6.2f s)  %7.1f MiB/s   ratio %.2fx wall, %.2fx CPU\n",
                    pipeline.best.wall, pipeline.best.cpu, double(mib) / pipeline.best.wall,
                    alone.best.wall / pipeline.best.wall, alone.best.cpu / pipeline.best.cpu);
        std::printf("    disk: write + fsync of the %.0f MiB the pipeline writes %6.2f s (%.1f MiB/s): the pipeline "
                    "runs at %.2fx the disk's speed\n",
                    written, disk.best.wall, written / disk.best.wall, disk.best.wall / pipeline.best.wall);
        std::printf("    zip %.1f MiB against zlib level 1's %.1f MiB: %.3fx (%.0f%% of the dump)\n",
                    double(zipSize) / double(kMiB), double(zlibSize) / double(kMiB),
                    double(zipSize) / double(zlibSize), 100.0 * double(zipSize) / double(mib * kMiB));
        // The disk writes while the pipeline computes: in turn, the two would add up.
        std::printf("    in turn, computing (CPU %.2f s) and the disk (%.2f s) would take %.2f s; overlapped they "
                    "take %.2f s\n",
                    pipeline.best.cpu, disk.best.wall, pipeline.best.cpu + disk.best.wall, pipeline.best.wall);
        // Wall time beyond CPU time is time spent waiting, mostly for the disk.
        std::printf("    where the time goes: zip %.2f s (CPU %.2f s, of which ISA-L level 1 alone takes %.2f s; "
                    "the disk alone needs %.2f s for the zip), encrypt %.2f s (CPU %.2f s; the disk alone needs "
                    "%.2f s for the copy)\n",
                    zipping.best.wall, zipping.best.cpu, isal.best.cpu, diskZip.best.wall, encrypting.best.wall,
                    encrypting.best.cpu, disk.best.wall - diskZip.best.wall);
        std::printf("    zip checked: %s\n", CheckZip(zip).c_str());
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

// Every variable of this process but the proxy ones and those a run sets, and the given ones.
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

// CPU seconds of other processes over time, sampled from /proc every 20 ms, so that the
// CPU a process spent within a window of wall-clock time can be told afterwards.
class CpuSampler {
public:
    CpuSampler() : m_thread([this] { Loop(); }) {}
    ~CpuSampler()
    {
        m_stop = true;
        m_thread.join();
    }
    void Watch(pid_t pid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_samples[pid];
    }
    // CPU seconds of `pid` between the wall-clock times `from` and `to` (seconds since the epoch).
    double CpuSeconds(pid_t pid, double from, double to)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto& samples = m_samples[pid];
        const auto at = [&](double t) {
            // The last sample at or before t.
            double cpu = samples.empty() ? 0 : samples.front().second;
            for (const auto& [when, value] : samples)
                if (when <= t)
                    cpu = value;
            return cpu;
        };
        return at(to) - at(from);
    }

private:
    void Loop()
    {
        const double tick = double(::sysconf(_SC_CLK_TCK));
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (auto& [pid, samples] : m_samples) {
                    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
                    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    const auto close = text.rfind(')');
                    if (close == std::string::npos)
                        continue;
                    std::istringstream fields(text.substr(close + 2));
                    std::string field;
                    double user = 0, system = 0;
                    // Fields 3.. after the name: utime is field 14, stime 15.
                    for (int i = 3; i <= 15 && fields >> field; ++i) {
                        if (i == 14)
                            user = std::stod(field);
                        if (i == 15)
                            system = std::stod(field);
                    }
                    samples.emplace_back(WallNow(), (user + system) / tick);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::mutex m_mutex;
    std::map<pid_t, std::vector<std::pair<double, double>>> m_samples;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The local collection service of tests/peers, in a child process.
class Service {
public:
    explicit Service(const fs::path& dir) : m_dir(dir)
    {
        fs::create_directories(dir);
        m_pid = Spawn({"/usr/bin/python3", std::string(QOR_PEERS_DIR) + "/collection_service.py", "--dir", dir.string()},
                      Environment({}), "", dir / "service.out");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(dir / "service.json") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!fs::exists(dir / "service.json")) {
            Stop();
            throw std::runtime_error("the collection service did not start; see " + (dir / "service.out").string());
        }
        info = nlohmann::json::parse(Slurp(dir / "service.json"));
    }
    ~Service() { Stop(); }
    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
    }
    pid_t Pid() const { return m_pid; }
    const fs::path& Dir() const { return m_dir; }
    // Every request logged so far, in order.
    std::vector<nlohmann::json> Requests() const
    {
        std::vector<nlohmann::json> entries;
        std::ifstream in(m_dir / "requests.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                entries.push_back(nlohmann::json::parse(line));
        return entries;
    }
    // The uploads the service holds, by upload id.
    nlohmann::json Uploads() const
    {
        nlohmann::json all = nlohmann::json::object();
        const auto state = nlohmann::json::parse(Slurp(m_dir / "received.json"));
        for (const auto& [crash, package] : state["packages"].items())
            for (const auto& [id, upload] : package["uploads"].items())
                all[id] = upload;
        return all;
    }

    nlohmann::json info;

private:
    fs::path m_dir;
    pid_t m_pid = 0;
};

// One "send-crashes" run of the reporter over one dump; the service's log tells its parts.
struct ReporterRun {
    bool uploaded = false;
    double seconds = 0;
    long peakKiB = 0;
    double partsStart = 0, partsEnd = 0; // wall clock, first part address asked to last part sent
    double putSeconds = 0;               // the part uploads alone, summed
    std::uint64_t partBytes = 0;
    int parts = 0;
    pid_t pid = 0;
    fs::path root;
};

ReporterRun RunReporter(const fs::path& root, std::size_t mib, Service& service, CpuSampler* sampler)
{
    ReporterRun run;
    run.root = root;
    const fs::path dumps = root / "dumps", data = root / "data", home = root / "home";
    fs::create_directories(home);
    WriteDump(dumps / "0123456789abcdef0123456789abcdef.crash" / "qorbench.4242.dmp", mib, false);
    // The service decrypts and checks the whole zip before it answers the upload's
    // completion; on a loaded machine that takes longer than the default minute for a
    // dump of a gibibyte, and the upload phase is what is timed here.
    std::ofstream(root / "reporter.yml") << "servercrashupload.data.dir: " << data.string()
                                         << "\nservercrashupload.dump.dirs: " << dumps.string()
                                         << "\nservercrashupload.http_post_timeout_in_minutes: 10\n";
    const auto env = Environment({"HOME=" + home.string(), "XDG_STATE_HOME=" + (root / "state").string(),
                                  "XDG_CONFIG_HOME=" + (root / "config").string(),
                                  "SSL_CERT_FILE=" + service.info["ca_file"].get<std::string>(),
                                  "qorcrashreporter_upload_endpoint=" + service.info["url"].get<std::string>(),
                                  "qorcrashreporter_rsa_endpoint=" + service.info["key_url"].get<std::string>()});
    const std::size_t seen = service.Requests().size();
    const auto start = std::chrono::steady_clock::now();
    run.pid = Spawn({QOR_REPORTER_PROGRAM, "--command", "send-crashes", "--config-file", (root / "reporter.yml").string()},
                    env, root.string(), root / "reporter.out");
    if (sampler)
        sampler->Watch(run.pid);
    int status = 0;
    rusage usage{};
    ::wait4(run.pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    run.uploaded = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                   Slurp(root / "reporter.out").find("Successfully uploaded '1' crash package(s)") != std::string::npos;
    const auto requests = service.Requests();
    run.partsStart = 1e300;
    for (std::size_t i = seen; i < requests.size(); ++i) {
        const auto& e = requests[i];
        const std::string kind = e.value("kind", "");
        if (kind != "part-address" && kind != "part-upload")
            continue;
        const double begin = e["ts"].get<double>(), end = begin + e["ms"].get<double>() / 1000;
        run.partsStart = std::min(run.partsStart, begin);
        run.partsEnd = std::max(run.partsEnd, end);
        if (kind == "part-upload" && e["status"] == 200) {
            run.partBytes += e["bytes_in"].get<std::uint64_t>();
            run.putSeconds += e["ms"].get<double>() / 1000;
            ++run.parts;
        }
    }
    return run;
}

// An upload address for one part, asked of the service by its reference client.
std::string PartLocation(const Service& service)
{
    const std::string script =
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from reference_uploader import ReferenceUploader, client_fields, compact_json\n"
        "info = json.load(open(sys.argv[2]))\n"
        "client = ReferenceUploader(info['url'], info['ca_file'])\n"
        "crash = client.register()\n"
        "record = {'type': 'CustomerUploadDetails', 'data': {'LogsType': 'HealthCheck', 'SupportCaseNumber': 'SC-1',"
        " 'EmailAddress': 'a@b.example', 'PodId': '5f0c8f6e-1b7a-4c1e-9d3e-0a1b2c3d4e5f', 'DomainName': 'example'}}\n"
        "upload = client.request_upload_id(crash, 'logs', 'bench.zip', compact_json({**client_fields('bench.zip'), **record}))\n"
        "print(client.location(crash, 'logs', 'bench.zip', upload, 1))\n";
    const auto [status, output] = Run("/usr/bin/python3 -c " + Quote(script) + " " + Quote(QOR_PEERS_DIR) + " " +
                                      Quote((service.Dir() / "service.json").string()));
    if (status != 0)
        throw std::runtime_error("no part address from the service: " + output);
    return output.substr(0, output.find('\n'));
}

struct CurlRun {
    bool ok = false;
    double start = 0, seconds = 0; // the PUT as the service timed it
    std::uint64_t bytes = 0;
    double cpu = 0; // curl's own
};

CurlRun RunCurl(const fs::path& file, Service& service, const fs::path& out)
{
    CurlRun run;
    const std::string location = PartLocation(service);
    const std::size_t seen = service.Requests().size();
    const pid_t curl = Spawn({"/usr/bin/curl", "-sS", "--fail", "--noproxy", "*", "--cacert",
                              service.info["ca_file"].get<std::string>(), "-A", "qorcrashreporter/1.0.0", "-T",
                              file.string(), "-o", "/dev/null", location},
                             Environment({}), "", out);
    int status = 0;
    rusage usage{};
    ::wait4(curl, &status, 0, &usage);
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const auto requests = service.Requests();
    for (std::size_t i = seen; i < requests.size(); ++i)
        if (requests[i].value("kind", "") == "part-upload" && requests[i]["status"] == 200) {
            run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            run.start = requests[i]["ts"].get<double>();
            run.seconds = requests[i]["ms"].get<double>() / 1000;
            run.bytes = requests[i]["bytes_in"].get<std::uint64_t>();
        }
    return run;
}

void Upload(const fs::path& dir, std::size_t mib)
{
    std::printf("Upload phase alone: the parts of one package (a %zu MiB random dump, zipped and encrypted) sent by "
                "\"send-crashes\" to the local collection service, against curl -T of the same bytes to the same "
                "service in one PUT; both as the service timed them (best of %d, interleaved):\n",
                mib, kRuns);
    Service service(dir / "service-upload");
    CpuSampler sampler;
    sampler.Watch(service.Pid());
    struct Side {
        double seconds = 1e300, serviceCpu = 0, clientCpu = 0, putSeconds = 0;
        std::uint64_t bytes = 0;
        int parts = 0;
    } reporter, curl;
    bool allVerified = true;
    for (int run = 0; run < kRuns; ++run) {
        const ReporterRun r = RunReporter(dir / ("upload-" + std::to_string(run)), mib, service, &sampler);
        if (!r.uploaded || r.parts == 0)
            throw std::runtime_error("the reporter's upload failed; see " + (r.root / "reporter.out").string());
        // What the reporter sent: the parts the service stored, joined in order.
        const fs::path joined = dir / "joined.bin";
        const nlohmann::json uploads = service.Uploads();
        for (const auto& [id, upload] : uploads.items())
            if (upload.value("completed", false) && upload.contains("store_dir")) {
                allVerified = allVerified && upload["verification"].value("ok", false);
                // Uploads of earlier runs are still listed; their files are gone.
                if (!fs::is_directory(upload["store_dir"].get<std::string>()))
                    continue;
                std::vector<fs::path> parts;
                for (const auto& entry : fs::directory_iterator(upload["store_dir"].get<std::string>()))
                    if (entry.path().filename().string().rfind("part-", 0) == 0)
                        parts.push_back(entry.path());
                std::sort(parts.begin(), parts.end()); // "part-%05d"
                std::ofstream out(joined, std::ios::binary | std::ios::trunc);
                for (const auto& part : parts)
                    out << std::ifstream(part, std::ios::binary).rdbuf();
            }
        const double span = r.partsEnd - r.partsStart;
        if (span < reporter.seconds)
            reporter = {span, sampler.CpuSeconds(service.Pid(), r.partsStart, r.partsEnd) / span,
                        sampler.CpuSeconds(r.pid, r.partsStart, r.partsEnd) / span, r.putSeconds, r.partBytes, r.parts};
        fs::remove_all(r.root);

        const CurlRun c = RunCurl(joined, service, dir / "curl.out");
        if (!c.ok || c.bytes != r.partBytes)
            throw std::runtime_error("curl's upload failed; see " + (dir / "curl.out").string());
        if (c.seconds < curl.seconds)
            curl = {c.seconds, sampler.CpuSeconds(service.Pid(), c.start, c.start + c.seconds) / c.seconds,
                    c.cpu / c.seconds, c.seconds, c.bytes, 1};
        fs::remove(joined);
        fs::remove_all(service.Dir() / "uploads");
        fs::create_directories(service.Dir() / "uploads");
    }
    const double mb = double(reporter.bytes) / double(kMiB);
    std::printf("  reporter  %7.1f MiB in %2d parts %6.2f s  %7.1f MiB/s  (the PUTs alone %.2f s; service CPU %3.0f%% "
                "of a core, reporter %3.0f%%)\n",
                mb, reporter.parts, reporter.seconds, mb / reporter.seconds, reporter.putSeconds,
                100 * reporter.serviceCpu, 100 * reporter.clientCpu);
    std::printf("  curl -T   %7.1f MiB in  1 PUT   %6.2f s  %7.1f MiB/s  (service CPU %3.0f%% of a core, curl %3.0f%%)\n",
                double(curl.bytes) / double(kMiB), curl.seconds, double(curl.bytes) / double(kMiB) / curl.seconds,
                100 * curl.serviceCpu, 100 * curl.clientCpu);
    std::printf("  the reporter's upload runs at %.2fx curl's throughput; the service verified every upload: %s\n",
                curl.seconds / reporter.seconds * double(reporter.bytes) / double(curl.bytes),
                allVerified ? "yes" : "NO");
    if (reporter.serviceCpu > 0.85 && curl.serviceCpu > 0.85)
        std::printf("  the service is the bound: its request thread keeps a core busy on either side (Python: TLS "
                    "decryption, then MD5 and SHA-256 of every byte and the write of the part file), while the "
                    "clients use %.0f%% (reporter) and %.0f%% (curl) of one.\n",
                    100 * reporter.clientCpu, 100 * curl.clientCpu);
}

void PeakMemory(const fs::path& dir, const std::vector<std::size_t>& sizes)
{
    Service service(dir / "service-memory");
    std::printf("Peak memory of \"send-crashes\" uploading one random dump:\n");
    for (const std::size_t mib : sizes) {
        const ReporterRun run = RunReporter(dir / ("run-" + std::to_string(mib)), mib, service, nullptr);
        std::printf("  %5zu MiB dump: peak %6.1f MiB  %s in %.1f s\n", mib, double(run.peakKiB) / 1024.0,
                    run.uploaded ? "uploaded and verified by the service" : "FAILED (see reporter.out)", run.seconds);
        if (run.uploaded)
            fs::remove_all(run.root);
        fs::remove_all(service.Dir() / "uploads");
        fs::create_directories(service.Dir() / "uploads");
    }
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::create_directories(dir);
    std::printf("Load average at the start: %s; %u hardware threads\n", LoadAverage().c_str(),
                std::thread::hardware_concurrency());
    try {
        Throughput(dir, mib);
        Upload(dir, mib);
        PeakMemory(dir, sizes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("Load average at the end: %s\n", LoadAverage().c_str());
    fs::remove_all(dir);
    return 0;
}
