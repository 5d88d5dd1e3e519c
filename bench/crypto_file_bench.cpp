// AES-256-GCM file encryption of the crash reporter against plain file work on the same
// data, in one run: a read of the file (the lower bound of any pass over it) and a copy
// (read, write, sync: what encryption must do besides the cipher). Prints throughputs and
// ratios; the cipher is not the bottleneck when encryption runs near the copy. When
// /dev/shm is writable the pair is measured again with the output in memory, where the
// disk no longer hides the cipher's cost.
//
//   crypto_file_bench [size in MiB, default 1024] [directory, default $TMPDIR or /tmp]

#include "Crypto.h"
#include "qorcoreplatform/TFile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

using namespace QorErrorReporting;

namespace {

constexpr std::size_t kBuffer = 1024 * 1024;

double BestSeconds(int runs, const std::function<void()>& work)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void ReadAll(const TPath& path)
{
    TFile in(path, TFile::Mode::Read);
    std::unique_ptr<char[]> buffer(new char[kBuffer]);
    while (in.Read(buffer.get(), kBuffer) > 0) {
    }
}

void Copy(const TPath& from, const TPath& to)
{
    TFile in(from, TFile::Mode::Read);
    TFile out(to, TFile::Mode::Write);
    std::unique_ptr<char[]> buffer(new char[kBuffer]);
    while (const std::size_t n = in.Read(buffer.get(), kBuffer))
        out.Write(buffer.get(), n);
    out.Sync();
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
    const std::filesystem::path dir = base / ("crypto-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const TPath input((dir / "input.zip").string()), output((dir / "input.zip.enc").string()),
        copy((dir / "copy.zip").string());
    const double bytes = double(mib) * 1024 * 1024;

    std::printf("writing %llu MiB of random data to %s\n", (unsigned long long)mib, dir.c_str());
    {
        TFile out(input, TFile::Mode::Write);
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block(kBuffer / 8);
        for (std::uint64_t i = 0; i < mib; ++i) {
            for (auto& word : block)
                word = random();
            out.Write(block.data(), kBuffer);
        }
    }
    ReadAll(input); // into the page cache, as a freshly zipped package is

    Crypto crypto;
    const Crypto::Bytes key = crypto.GetRandomBytes(32), iv = crypto.GetRandomBytes(12);
    const auto mbps = [&](double seconds) { return bytes / seconds / (1024 * 1024); };

    const double read = BestSeconds(3, [&] { ReadAll(input); });
    const double copied = BestSeconds(3, [&] { Copy(input, copy); });
    std::filesystem::remove(copy.NativeString().toStdString());
    const double encrypted = BestSeconds(3, [&] { crypto.AesGcmEncrypt(input, output, key, iv, 16); });
    std::filesystem::remove(output.NativeString().toStdString());
    std::printf("plain read                  %8.0f MiB/s\n", mbps(read));
    std::printf("copy to disk                %8.0f MiB/s\n", mbps(copied));
    std::printf("AES-GCM file to disk        %8.0f MiB/s\n", mbps(encrypted));
    std::printf("ratio encrypt / plain read: %.2f\n", read / encrypted);
    std::printf("ratio encrypt / copy:       %.2f\n", copied / encrypted);

    const std::filesystem::path shm = "/dev/shm/crypto-bench-" + std::to_string(::getpid());
    std::error_code error;
    if (std::filesystem::create_directories(shm, error) &&
        std::filesystem::space(shm, error).available > std::uintmax_t(2 * bytes)) {
        const TPath memoryOut((shm / "out.enc").string()), memoryCopy((shm / "copy.zip").string());
        const double copiedToMemory = BestSeconds(3, [&] { Copy(input, memoryCopy); });
        std::filesystem::remove(shm / "copy.zip");
        const double encryptedToMemory = BestSeconds(3, [&] { crypto.AesGcmEncrypt(input, memoryOut, key, iv, 16); });
        std::printf("copy to memory              %8.0f MiB/s\n", mbps(copiedToMemory));
        std::printf("AES-GCM file to memory      %8.0f MiB/s\n", mbps(encryptedToMemory));
        std::printf("ratio encrypt / copy, in memory: %.2f\n", copiedToMemory / encryptedToMemory);
    }
    std::filesystem::remove_all(shm, error);
    std::filesystem::remove_all(dir);
    return 0;
}
