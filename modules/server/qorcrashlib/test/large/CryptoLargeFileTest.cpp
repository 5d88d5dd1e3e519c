// AES-256-GCM of a file over 4 GiB (sparse, so the input costs no disk) in constant
// memory: the encryption runs in a child process so that its peak memory is its own, and
// python3-cryptography decrypts the result and checks it against the input.

#include "Crypto.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

using namespace QorErrorReporting;

namespace {

// In bytes 4831842529, past what 32 bits can count. The odd 4321 leaves one byte beyond a multiple
// of 16, so the last AES block is a partial one.
constexpr std::uint64_t kSize = (std::uint64_t(9) << 29) + 4321; // 4.5 GiB and a bit
constexpr long kMemoryLimitKB = 64 * 1024;

// Writes two lowercase digits per byte, high half first, so 0xa3 becomes "a3". Python's
// bytes.fromhex reads this form back, and it needs no shell quoting.
std::string Hex(const Crypto::Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

} // namespace

TEST(CryptoLargeFileTest, OverFourGibibytesInConstantMemory)
{
    qortest::TempDir dir;
    const std::string input = dir / "huge.zip", output = dir / "huge.zip.enc";
    {
        const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string marks[] = {"start", "past four gibibytes", "the end"};
        // An offset cut to 32 bits would turn the middle mark's position into 11. The last mark
        // ends exactly at kSize, so writing it also gives the file its full length.
        const std::uint64_t offsets[] = {0, (std::uint64_t(1) << 32) + 11, kSize - marks[2].size()};
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(::pwrite(fd, marks[i].data(), marks[i].size(), off_t(offsets[i])), ssize_t(marks[i].size()));
        ::close(fd);
    }
    Crypto crypto;
    const Crypto::Bytes key = crypto.GetRandomBytes(32), iv = crypto.GetRandomBytes(12);
    // Memory is no longer shared after the fork, so the tag comes back through this pipe. Its 16
    // bytes fit the pipe's buffer, and the child can finish before the parent reads.
    int tagPipe[2];
    ASSERT_EQ(::pipe(tagPipe), 0);

    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(tagPipe[0]);
        try {
            const Crypto::Bytes tag = Crypto().AesGcmEncrypt(TPath(input), TPath(output), key, iv, 16);
            // Exit status 0 means the whole tag was written. _exit skips destructors, so the
            // child's copy of `dir` is not torn down while the parent still needs the files.
            if (::write(tagPipe[1], tag.data(), tag.size()) == ssize_t(tag.size()))
                ::_exit(0);
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(tagPipe[1]);
    Crypto::Bytes tag(16);
    // With the parent's write end closed, a child that dies without writing makes this read return
    // 0 instead of blocking forever.
    const ssize_t got = ::read(tagPipe[0], tag.data(), tag.size());
    ::close(tagPipe[0]);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "encryption failed";
    ASSERT_EQ(got, 16);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("encrypted %llu bytes in %.1f s, peak memory %ld KiB\n", (unsigned long long)kSize, seconds,
                usage.ru_maxrss);
    if (!qortest::kSanitizerShadowMemory) {
        EXPECT_LT(usage.ru_maxrss, kMemoryLimitKB) << "peak memory of the encryption in KiB";
    }

    struct stat st {};
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    // GCM keeps the length of the plain text, and the tag is returned separately rather than
    // appended to the file.
    EXPECT_EQ(std::uint64_t(st.st_size), kSize);

    // Independent check: decrypt with the tag and compare digests of both plain texts.
    const std::string script =
        "import hashlib, sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "key, iv, tag = (bytes.fromhex(a) for a in sys.argv[3:6])\n"
        "d = Cipher(algorithms.AES(key), modes.GCM(iv, tag)).decryptor()\n"
        "plain, original = hashlib.sha256(), hashlib.sha256()\n"
        "with open(sys.argv[1], 'rb') as i, open(sys.argv[2], 'rb') as o:\n"
        "    while True:\n"
        "        a, b = i.read(1 << 22), o.read(1 << 22)\n"
        "        if not a and not b: break\n"
        "        original.update(a); plain.update(d.update(b))\n"
        "d.finalize()\n"
        "print('ok' if plain.digest() == original.digest() else 'differs')\n";
    // The script reads 4 MiB at a time. finalize() raises when the tag does not match, so "ok"
    // needs both a valid tag and equal digests.
    qortest::WriteFile(dir / "check.py", script);
    // The / binds tighter than +, so the script's path is built first. The hex key, IV and tag
    // land in sys.argv[3:6].
    const std::string command = "/usr/bin/python3 " + dir / "check.py" + " " + input + " " + output + " " + Hex(key) +
                                " " + Hex(iv) + " " + Hex(tag) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096] = {};
    const std::size_t n = std::fread(line, 1, sizeof line - 1, pipe);
    ::pclose(pipe);
    // A Python traceback also arrives here through 2>&1, so it fails the comparison and shows up
    // in the message.
    EXPECT_EQ(std::string(line, n), "ok\n");
}
