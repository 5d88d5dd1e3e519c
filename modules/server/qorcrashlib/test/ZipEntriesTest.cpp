// The zip writer's entries read back byte for byte by readers that share no code with it
// (Python's zipfile with zlib's inflate, unzip -t), for sizes around its read buffer and for
// random, text-like and empty-looking data; and each entry's deflate stream about as small
// as zlib level 1 makes it.

#include "Filesystem.h"
#include "ZipCheckers.h"
#include "ZipFile.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

using namespace QorErrorReporting;

namespace {

enum class Content { Random, Text, Zeros };

std::string Make(std::size_t size, Content content)
{
    std::string bytes(size, '\0');
    std::mt19937_64 random(size);
    if (content == Content::Random) {
        for (char& c : bytes)
            c = char(random());
    } else if (content == Content::Text) {
        static const char* const kWords[] = {"thread ", "frame ", "0x7ffd1234 ", "libqorcore.so ", "rip ", "\n"};
        std::size_t at = 0;
        while (at < size) {
            const std::string word = kWords[random() % 6] + std::to_string(random() % 1000);
            bytes.replace(at, std::min(word.size(), size - at), word.substr(0, size - at));
            at += word.size();
        }
    }
    return bytes;
}

std::size_t ZlibLevel1Size(const std::string& bytes)
{
    uLongf size = compressBound(uLong(bytes.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                        uLong(bytes.size()), 1),
              Z_OK);
    return size - 6; // without the zlib header and trailer: the bare deflate stream
}

} // namespace

TEST(ZipEntries, ReadBackAsWrittenAndAsSmallAsZlibLevelOne)
{
    constexpr std::size_t kBuffer = ZipFile::kBufferSize;
    const struct {
        const char* name;
        std::size_t size;
        Content content;
    } cases[] = {
        {"one.bin", 1, Content::Random},
        {"below.bin", kBuffer - 1, Content::Random},
        {"exact.bin", kBuffer, Content::Random},
        {"above.bin", kBuffer + 1, Content::Random},
        {"random.dmp", 3 * kBuffer + 17, Content::Random},
        {"text.log", 5 * kBuffer + 3, Content::Text},
        {"exact.log", 2 * kBuffer, Content::Text},
        {"zeros.dmp", 4 * kBuffer, Content::Zeros},
    };
    qortest::TempDir dir;
    std::set<TPath> inputs;
    std::map<std::string, std::size_t> zlibSizes;
    for (const auto& c : cases) {
        const std::string bytes = Make(c.size, c.content);
        qortest::WriteFile(dir / c.name, bytes);
        inputs.insert(TPath(dir / c.name));
        zlibSizes[c.name] = ZlibLevel1Size(bytes);
    }
    const std::string archive = dir / "out.zip";
    ASSERT_TRUE(Filesystem::GetInstance()->ZipFiles(TPath(archive), inputs));

    const auto unzip = qortest::TestZipWithUnzip(archive);
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    // Per entry: name, method, compressed size, and whether the bytes read back are the file's.
    const std::string script =
        "import os, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    same = z.read(i) == open(os.path.join(sys.argv[2], i.filename), 'rb').read()\n"
        "    print(i.filename, i.compress_type, i.compress_size, 'same' if same else 'differs')\n";
    const auto read = qortest::RunCommand("/usr/bin/python3 -c " + qortest::Quote(script) + " " +
                                          qortest::Quote(archive) + " " + qortest::Quote(dir.str()));
    ASSERT_EQ(read.status, 0) << read.output;
    std::istringstream lines(read.output);
    std::size_t entries = 0;
    for (std::string name, verdict; true; ++entries) {
        int method = 0;
        std::size_t compressed = 0;
        if (!(lines >> name >> method >> compressed >> verdict))
            break;
        EXPECT_EQ(method, 8) << name;
        EXPECT_EQ(verdict, "same") << name;
        // Within 5 % of zlib level 1's stream, and a few bytes of block headers for tiny ones.
        EXPECT_LE(compressed, zlibSizes[name] * 105 / 100 + 16) << name << " against zlib's " << zlibSizes[name];
    }
    EXPECT_EQ(entries, std::size(cases)) << read.output;
}
