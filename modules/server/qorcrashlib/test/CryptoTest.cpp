// AES-256-GCM and RSA-OAEP: published test vectors, round trips, tampering, the file
// form against the buffer form, and the key wrapping checked by python3-cryptography.

#include "Crypto.h"
#include "testsupport/ExpectThrown.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace QorErrorReporting;
using Bytes = Crypto::Bytes;

namespace {

// Takes two hex digits per byte, so "cafe" gives the bytes 0xCA and 0xFE. An empty string gives no
// bytes, and a last digit without a partner is dropped because the loop needs i + 1 to be inside
// the string.
Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The same seed gives the same bytes on every run, so a failing size can be repeated. Each byte is
// the low eight bits of one generator draw.
Bytes Random(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

// Returns what the command printed on standard output. The exit status is dropped and a pipe that
// can't be opened gives an empty string, so callers have to judge success by the text.
std::string RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    // Appending by count keeps zero bytes and a short last block. The loop stops when fread
    // returns 0, at the end or on an error.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

// The id is compared as well as the text because the text alone does not tell throw sites apart:
// "Call to EVP_CIPHER_CTX_ctrl failed!" comes with one id from the buffer form and another from
// the file form.
void ExpectFailure(const std::function<void()>& fn, const std::string& message, std::uint32_t site)
{
    const auto e = qortest::ExpectThrown<QorvaneException>(fn);
    EXPECT_EQ(e.GetMessage().toStdString(), message);
    EXPECT_EQ(e.GetError().GetId(), site);
    EXPECT_EQ(e.GetErrorInfo().source, TError::ErrorSource::Application);
}

// 64 hex digits make the 32 key bytes that AES-256 takes, and the 24 digits of kIv make the 12 IV
// bytes. Both are the key and IV of the third published vector below.
const Bytes kKey = FromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const Bytes kIv = FromHex("cafebabefacedbaddecaf888");

// GoogleTest builds a new fixture for each test, so every test starts with an empty directory of
// its own. The input and output names are fixed, which lets OnlyInputLeft spot anything else left
// behind.
class CryptoFiles : public ::testing::Test {
protected:
    std::string WriteInput(const Bytes& content)
    {
        const std::string path = dir / "input.zip";
        qortest::WriteFile(path, std::string(content.begin(), content.end()));
        return path;
    }
    Bytes ReadOutput() const
    {
        const std::string text = qortest::ReadFile(dir / "output.enc");
        return Bytes(text.begin(), text.end());
    }
    // Looks at every entry directly in the directory, so a left-over temporary file counts as much
    // as output.enc. An empty directory also gives true: the input itself is not required.
    bool OnlyInputLeft() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename() != "input.zip")
                return false;
        return true;
    }

    // Has to stay declared before output, whose initialiser builds its path from this directory.
    qortest::TempDir dir;
    Crypto crypto;
    const TPath output{dir / "output.enc"};
};

} // namespace

// The vectors cover an empty text, where the tag is the whole result, one block of 16 bytes, and
// four blocks. Each is encrypted, compared, then decrypted again with the tag just produced.
TEST(CryptoTest, PublishedGcmVectors)
{
    Crypto crypto;
    struct Vector {
        const char* key;
        const char* iv;
        const char* plain;
        const char* cipher;
        const char* tag;
    } const vectors[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& v : vectors) {
        const auto [cipher, tag] = crypto.AesGcmEncrypt(FromHex(v.plain), FromHex(v.key), FromHex(v.iv), 16);
        EXPECT_EQ(cipher, FromHex(v.cipher));
        EXPECT_EQ(tag, FromHex(v.tag));
        Bytes mutableTag = tag;
        EXPECT_EQ(crypto.AesGcmDecrypt(cipher, FromHex(v.key), FromHex(v.iv), mutableTag), FromHex(v.plain));
    }
}

TEST(CryptoTest, DecryptionRefusesAnyChange)
{
    Crypto crypto;
    const Bytes plain = FromText(R"({"type":"cash-upload-metadata","data":{"host":"h"}})");
    const auto [cipher, tag] = crypto.AesGcmEncrypt(plain, kKey, kIv, 16);
    // GCM adds no padding, so cipher text and plain text have the same length; the tag is returned
    // separately.
    ASSERT_EQ(cipher.size(), plain.size());
    // The untouched values must decrypt first. Otherwise the failures below would not show that
    // the changed bit caused them.
    EXPECT_EQ(crypto.AesGcmDecrypt(cipher, kKey, kIv, tag), plain);

    Bytes changedCipher = cipher, changedTag = tag, otherKey = kKey, otherIv = kIv;
    changedCipher[5] ^= 1;
    // The top bit of the last of 16 tag bytes: a comparison that stopped short of the full tag
    // would miss it.
    changedTag[15] ^= 0x80;
    otherKey[0] ^= 1;
    otherIv[11] ^= 1;
    // The members are references, so each case points at the local vectors above and swaps in
    // exactly one changed value.
    struct Case {
        const char* what;
        const Bytes& cipher;
        const Bytes& key;
        const Bytes& iv;
        const Bytes& tag;
    } const cases[] = {{"cipher text", changedCipher, kKey, kIv, tag},
                       {"tag", cipher, kKey, kIv, changedTag},
                       {"key", cipher, otherKey, kIv, tag},
                       {"IV", cipher, kKey, otherIv, tag}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The tag is checked in the final step and covers all four inputs, so each change ends in
        // the same message and id. The error can't say which input was wrong.
        ExpectFailure([&] { crypto.AesGcmDecrypt(c.cipher, c.key, c.iv, c.tag); }, "Call to EVP_DecryptFinal_ex failed!",
                      0x8F235AD8);
    }
}

TEST(CryptoTest, TagLengthAndKeyMaterial)
{
    Crypto crypto;
    const Bytes plain = FromText("some text");
    for (int length : {1, 4, 16})
        EXPECT_EQ(std::get<1>(crypto.AesGcmEncrypt(plain, kKey, kIv, length)).size(), std::size_t(length));
    // The lengths just outside the accepted range of 1 to 16 bytes.
    for (int length : {0, 17})
        ExpectFailure([&] { crypto.AesGcmEncrypt(plain, kKey, kIv, length); }, "Call to EVP_CIPHER_CTX_ctrl failed!",
                      0x8F23E4F5);
    // A negative length ends in a standard exception instead of a QorvaneException, so
    // ExpectFailure does not fit here.
    EXPECT_THROW(crypto.AesGcmEncrypt(plain, kKey, kIv, -1), std::length_error);

    // Keys and IVs are read as 32 and 12 bytes: shorter ones would be read past their end.
    ExpectFailure([&] { crypto.AesGcmEncrypt(plain, Bytes(31), kIv, 16); },
                  "AES-256-GCM needs a key of 32 bytes and an IV of 12 bytes, got 31 and 12", 0x3C2E7A05);
    // The input is no real cipher text and the tag is all zeros, yet the size message is expected:
    // the lengths must be checked before the tag. The message gives both sizes even when only one
    // is wrong.
    ExpectFailure([&] { crypto.AesGcmDecrypt(plain, kKey, Bytes(11), Bytes(16)); },
                  "AES-256-GCM needs a key of 32 bytes and an IV of 12 bytes, got 32 and 11", 0x3C2E7A05);
}

TEST(CryptoTest, RandomBytes)
{
    Crypto crypto;
    EXPECT_TRUE(crypto.GetRandomBytes(0).empty());
    const Bytes a = crypto.GetRandomBytes(32), b = crypto.GetRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so a match means the
    // generator repeats itself.
    EXPECT_NE(a, b);
    EXPECT_THROW(crypto.GetRandomBytes(-1), std::length_error);
    EXPECT_EQ(Crypto::GetInstance(), Crypto::GetInstance());
}

TEST_F(CryptoFiles, FileEqualsBufferAcrossChunkBoundaries)
{
    // The sizes include an empty file, exactly one chunk, where no short read marks the end, and
    // full chunks followed by a rest of 3 or 17 bytes. The buffer form serves as the reference for
    // each.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(257), std::size_t(512), Crypto::kFileChunkBytes,
                             Crypto::kFileChunkBytes + 3, 3 * Crypto::kFileChunkBytes + 17}) {
        SCOPED_TRACE(size);
        const Bytes plain = Random(size, unsigned(size));
        const std::string input = WriteInput(plain);
        const Bytes tag = crypto.AesGcmEncrypt(TPath(input), output, kKey, kIv, 16);
        const auto [cipher, bufferTag] = crypto.AesGcmEncrypt(plain, kKey, kIv, 16);
        EXPECT_EQ(ReadOutput(), cipher);
        EXPECT_EQ(tag, bufferTag);
        // The output file holds bare cipher text without IV or tag, so the buffer form can decrypt
        // it once given the returned tag.
        EXPECT_EQ(crypto.AesGcmDecrypt(ReadOutput(), kKey, kIv, tag), plain);
        EXPECT_FALSE(std::filesystem::exists(dir / "output.enc.tmp"));
    }
}

TEST_F(CryptoFiles, FailuresLeaveNoOutput)
{
    // A missing input: the file layer's error, before anything is written.
    const auto missing = qortest::ExpectThrown<QorvaneException>(
        [&] { crypto.AesGcmEncrypt(TPath(dir / "input.zip"), output, kKey, kIv, 16); });
    EXPECT_TRUE(missing.GetMessage().startsWith(u"TFilesystem: ")) << missing.GetMessage().toStdString();
    // WriteInput has not run yet, so the directory must be completely empty, without even a
    // temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    const std::string input = WriteInput(Random(5000, 1));
    // A failure at the tag, after the whole cipher text was written: no partial output.
    ExpectFailure([&] { crypto.AesGcmEncrypt(TPath(input), output, kKey, kIv, 0); },
                  "Call to EVP_CIPHER_CTX_ctrl failed!", 0x8F23A52C);
    EXPECT_TRUE(OnlyInputLeft());
    // An output directory that does not exist.
    EXPECT_THROW(crypto.AesGcmEncrypt(TPath(input), TPath(dir / "no/such/dir/out.enc"), kKey, kIv, 16), QorvaneException);
    // This also shows that the missing directories were not created, since a new "no" entry would
    // be found.
    EXPECT_TRUE(OnlyInputLeft());

    // An earlier output is replaced as a whole.
    qortest::WriteFile(dir / "output.enc", std::string(9000, 'o'));
    crypto.AesGcmEncrypt(TPath(input), output, kKey, kIv, 16);
    // The old output had 9000 bytes. Writing 5000 over it in place without truncating would leave
    // the size at 9000.
    EXPECT_EQ(std::filesystem::file_size(dir / "output.enc"), 5000u);
}

TEST_F(CryptoFiles, InputBeyondTheGcmLimitIsRefusedUpFront)
{
    const std::string input = dir / "input.zip";
    // Made by hand because WriteInput would need the whole content in memory. ftruncate only sets
    // the size, one byte above the limit, so the test needs a file system with sparse files.
    const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sparse: 64 GiB and one byte of apparent size, no blocks.
    ASSERT_EQ(::ftruncate(fd, off_t(Crypto::kMaxGcmInputBytes + 1)), 0);
    ::close(fd);
    const auto e = qortest::ExpectThrown<QorvaneException>([&] { crypto.AesGcmEncrypt(TPath(input), output, kKey, kIv, 16); });
    EXPECT_EQ(e.GetError().GetId(), 0x3C2E7A04u);
    EXPECT_TRUE(e.GetMessage().contains(u"at most 68719476704 bytes")) << e.GetMessage().toStdString();
    EXPECT_TRUE(OnlyInputLeft());
}

// Wrapping and unwrapping are done by different libraries, so a mistake shared by both directions
// can't hide. The test needs the openssl tool and python3 with the cryptography package.
TEST(CryptoRsa, OaepUnwrapsWithAnIndependentImplementation)
{
    qortest::TempDir dir;
    const std::string privatePem = dir / "private.pem", publicPem = dir / "public.pem";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + privatePem +
                           " 2>/dev/null && openssl pkey -in " + privatePem + " -pubout -out " + publicPem)
                              .c_str()),
              0);
    const std::string pemText = qortest::ReadFile(publicPem);
    // As downloaded: the PEM text followed by one zero byte.
    Bytes pem = FromText(pemText);
    pem.push_back(0);

    Crypto crypto;
    const Bytes plain = Random(40, 3); // only the first 32 bytes are wrapped
    const Bytes wrapped = crypto.RsaEncrypt(pem, plain);
    // The wrapped key is as long as the RSA modulus: 2048 bits / 8 = 256 bytes.
    EXPECT_EQ(wrapped.size(), 256u);
    EXPECT_NE(crypto.RsaEncrypt(pem, plain), wrapped) << "OAEP is randomised";

    qortest::WriteFile(dir / "wrapped.bin", std::string(wrapped.begin(), wrapped.end()));
    // SHA-1 is named for both OAEP and MGF1 and has to match what RsaEncrypt uses; with another
    // hash the decryption raises an error and prints no hex.
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import padding\n"
        "key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)\n"
        "data = key.decrypt(open(sys.argv[2], 'rb').read(), padding.OAEP(mgf=padding.MGF1(hashes.SHA1()),"
        " algorithm=hashes.SHA1(), label=None))\n"
        "print(data.hex())\n";
    qortest::WriteFile(dir / "unwrap.py", script);
    const std::string unwrapped = RunCommand("/usr/bin/python3 " + dir / "unwrap.py" + " " + privatePem + " " + dir / "wrapped.bin");
    Bytes expected(plain.begin(), plain.begin() + 32);
    EXPECT_EQ(FromHex(unwrapped.substr(0, 64)), expected) << unwrapped;
    // 32 bytes print as 64 hex digits plus the newline. Had all 40 bytes been wrapped, there would
    // be 81 characters, which the cut to 64 above would not reveal.
    EXPECT_EQ(unwrapped.size(), 65u) << unwrapped;

    // Only a SubjectPublicKeyInfo block with an RSA key will do.
    ASSERT_EQ(std::system(("openssl rsa -in " + privatePem + " -RSAPublicKey_out -out " + dir / "pkcs1.pem" +
                           " 2>/dev/null && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null"
                           " | openssl pkey -pubout -out " + dir / "ec.pem")
                              .c_str()),
              0);
    // In order: a public key in PKCS#1 form, a private key, an elliptic-curve public key, text
    // that is not PEM, and nothing at all. All five must fail at the same call.
    for (const std::string& bad : {qortest::ReadFile(dir / "pkcs1.pem"), qortest::ReadFile(privatePem),
                                   qortest::ReadFile(dir / "ec.pem"), std::string("no PEM here"), std::string()}) {
        ExpectFailure([&] { crypto.RsaEncrypt(FromText(bad), plain); }, "Call to PEM_read_bio_RSA_PUBKEY failed!",
                      0x8F238717);
    }
    // One byte below the minimum. The id is also that of the AES length checks, so the message is
    // what tells them apart.
    ExpectFailure([&] { crypto.RsaEncrypt(pem, Bytes(31)); }, "RSA key wrapping needs 32 bytes of plain text, got 31",
                  0x3C2E7A05);
}
