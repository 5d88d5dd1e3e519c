#pragma once
// The crash reporter's only gateway to cryptography, over OpenSSL 3 (EVP): AES-256-GCM
// of a buffer and of a whole file (12-byte IV, no additional data, the tag returned
// separately), RSA-OAEP (SHA-1, MGF1-SHA-1, empty label) of a 32-byte content key under
// a PEM public key, and random bytes. No state: every call makes and frees its own
// OpenSSL objects, and every OpenSSL failure throws QorvaneException naming the call.
//
// Keys are read as 32 bytes, IVs as 12, RSA plain texts as 32: shorter ones are refused.
// AES-GCM takes at most kMaxGcmInputBytes; a larger input is refused before any work.

#include "Singleton.h"
#include "qorcoreplatform/TPath.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

struct evp_cipher_ctx_st;

namespace QorErrorReporting {

class Crypto {
public:
    using Bytes = std::vector<unsigned char>;

    static constexpr std::size_t kKeyBytes = 32;
    static constexpr std::size_t kIvBytes = 12;
    // GCM's limit for one key and IV: 2^39 - 256 bits.
    static constexpr std::uint64_t kMaxGcmInputBytes = (std::uint64_t(1) << 36) - 32;
    // File encryption streams through two buffers of this size (a smaller file, through
    // two as large as it), each encrypted in place and written while the other is read
    // and encrypted.
    static constexpr std::size_t kFileChunkBytes = 4 * 1024 * 1024;

    Crypto() = default;
    virtual ~Crypto() = default;
    Crypto(const Crypto&) = delete;
    Crypto& operator=(const Crypto&) = delete;

    static Crypto* GetInstance();

    // (cipher text, tag): the cipher text has the plain text's length. A tag length
    // outside 1..16 fails at the tag step; a negative one throws std::length_error.
    virtual std::tuple<Bytes, Bytes> AesGcmEncrypt(const Bytes& plainText, Bytes key, Bytes iv, int tagLength);
    // Writes the cipher text of `input` to `output` (the cipher text alone, exactly the
    // input's length) and returns the tag. The output is written under a temporary name
    // beside it, synced and renamed into place only when complete; on failure no output
    // and no temporary file remain. Opening the input fails as TFile reports it.
    virtual Bytes AesGcmEncrypt(const TPath& input, const TPath& output, Bytes key, Bytes iv, int tagLength);
    // The first 32 bytes of `plainText` encrypted under the PEM public key (a
    // SubjectPublicKeyInfo block holding an RSA key); as long as the key's modulus.
    virtual Bytes RsaEncrypt(const Bytes& pemPublicKey, const Bytes& plainText);
    virtual Bytes GetRandomBytes(int count);
    // The plain text when the tag verifies; otherwise throws
    // "Call to EVP_DecryptFinal_ex failed!".
    virtual Bytes AesGcmDecrypt(const Bytes& cipherText, const Bytes& key, const Bytes& iv, const Bytes& tag);

    // A new cipher context, freed with the last pointer.
    static std::shared_ptr<evp_cipher_ctx_st> GetCipherContext();

private:
    QOR_SINGLETON_MEMBERS(Crypto);
};

} // namespace QorErrorReporting
