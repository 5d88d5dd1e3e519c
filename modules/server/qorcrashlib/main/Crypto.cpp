#include "Crypto.h"

#include "WriteBehind.h"
#include "qorcoreplatform/TFile.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>

#include <fcntl.h>

namespace QorErrorReporting {

namespace {

constexpr std::size_t kRsaPlainBytes = 32;

[[noreturn]] void Fail(const char16_t* message, QorvaneError site)
{
    throw QorvaneException(message, TError::ErrorInfo(std::move(site), TError::ErrorSource::Application, 2));
}

void CheckKeyAndIv(const Crypto::Bytes& key, const Crypto::Bytes& iv)
{
    if (key.size() < Crypto::kKeyBytes || iv.size() < Crypto::kIvBytes)
        throw QorvaneException(TFormat(u"AES-256-GCM needs a key of %1 bytes and an IV of %2 bytes, got %3 and %4",
                                       Crypto::kKeyBytes, Crypto::kIvBytes, key.size(), iv.size()),
                               TError::ErrorInfo(QorErrorsError::BadKeyMaterial_0x3C2E7A05(),
                                                 TError::ErrorSource::Application, 2));
}

void CheckGcmInputSize(std::uint64_t size, const TString& what)
{
    if (size > Crypto::kMaxGcmInputBytes)
        throw QorvaneException(TFormat(u"Cannot encrypt %1: AES-256-GCM takes at most %2 bytes under one key, "
                                       u"the input holds %3",
                                       what, Crypto::kMaxGcmInputBytes, size),
                               TError::ErrorInfo(QorErrorsError::InputTooLarge_0x3C2E7A04(),
                                                 TError::ErrorSource::Application, 2));
}

// A read-only memory BIO over the bytes, which are not copied and must outlive it.
std::shared_ptr<BIO> MemoryBio(const Crypto::Bytes& bytes)
{
    if (bytes.size() > std::size_t(INT_MAX))
        Fail(u"Call to BIO_new_mem_buf failed!", QorErrorsError::AutoGenError_0x8F239E29());
    static const unsigned char kNothing = 0;
    BIO* bio = BIO_new_mem_buf(bytes.empty() ? &kNothing : bytes.data(), int(bytes.size()));
    if (!bio)
        Fail(u"Call to BIO_new_mem_buf failed!", QorErrorsError::AutoGenError_0x8F239E29());
    return std::shared_ptr<BIO>(bio, BIO_free);
}

// The RSA key of the first "PUBLIC KEY" (SubjectPublicKeyInfo) PEM block. OpenSSL 3's
// PEM_read_bio_PUBKEY would also take a PKCS#1 block or derive the key of a private one;
// reading the block by its label keeps to the SubjectPublicKeyInfo form.
std::shared_ptr<EVP_PKEY> RsaPublicKeyFromPem(const Crypto::Bytes& pem)
{
    unsigned char* der = nullptr;
    long length = 0;
    {
        const auto bio = MemoryBio(pem);
        if (PEM_bytes_read_bio(&der, &length, nullptr, PEM_STRING_PUBLIC, bio.get(), nullptr, nullptr) != 1)
            Fail(u"Call to PEM_read_bio_RSA_PUBKEY failed!", QorErrorsError::AutoGenError_0x8F238717());
    }
    const unsigned char* cursor = der;
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, length);
    OPENSSL_free(der);
    if (!key)
        Fail(u"Call to PEM_read_bio_RSA_PUBKEY failed!", QorErrorsError::AutoGenError_0x8F238717());
    std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        Fail(u"Call to PEM_read_bio_RSA_PUBKEY failed!", QorErrorsError::AutoGenError_0x8F238717());
    return owned;
}


// Reads until `size` bytes or the end of the file: only the last chunk of a file is short.
std::size_t ReadFull(TFile& in, unsigned char* buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const std::size_t n = in.Read(buffer + got, size - got);
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Writes a file chunk by chunk from two buffers in turn: while the caller fills one, the
// other is written by a task of its own. With O_DIRECT the chunks go from the buffers to
// the disk, so the buffers are aligned and every chunk but the last is a multiple of
// kDirectAlign; the last one's tail is written through the page cache. Without O_DIRECT
// (a file system that has none) the chunks are written in turn and handed to the disk
// behind the writer (WriteBehind).
class DirectWriter {
public:
    static constexpr std::size_t kDirectAlign = 4096;
    static_assert(Crypto::kFileChunkBytes % kDirectAlign == 0);

    // Buffers of `chunkBytes` (a multiple of kDirectAlign, at most kFileChunkBytes).
    DirectWriter(TAtomicFile& out, std::size_t chunkBytes) : m_out(out), m_direct(SetDirect(true))
    {
        for (auto& buffer : m_buffers) {
            void* memory = nullptr;
            if (::posix_memalign(&memory, kDirectAlign, chunkBytes) != 0)
                throw std::bad_alloc();
            buffer.reset(static_cast<unsigned char*>(memory));
        }
        if (!m_direct)
            m_writeBehind = std::make_unique<WriteBehind>(out.Descriptor(), out.GetPath());
    }
    // Waits for the chunk being written; its failure is dropped, for an error is already
    // on its way.
    ~DirectWriter()
    {
        if (m_writing.valid())
            m_writing.wait();
    }
    DirectWriter(const DirectWriter&) = delete;
    DirectWriter& operator=(const DirectWriter&) = delete;

    // The buffer to fill next, chunkBytes long.
    unsigned char* NextBuffer() { return m_buffers[m_next].get(); }

    // Writes the first `size` bytes of the buffer NextBuffer gave.
    void Write(std::size_t size)
    {
        const unsigned char* data = m_buffers[m_next].get();
        m_next ^= 1;
        Finish();
        if (!m_direct) {
            m_out.Write(data, size);
            m_writeBehind->Wrote(size);
            return;
        }
        const std::size_t aligned = size - size % kDirectAlign;
        if (aligned == size) {
            m_writing = std::async(std::launch::async, [this, data, size] { m_out.Write(data, size); });
            return;
        }
        // The last chunk: its tail is no multiple of the alignment.
        m_out.Write(data, aligned);
        m_direct = SetDirect(false);
        if (m_direct)
            ThrowPathError(u"Write", m_out.GetPath(), errno);
        m_out.Write(data + aligned, size - aligned);
    }

    // Waits until every chunk given is written; throws the failure of a write.
    void Finish()
    {
        if (m_writing.valid())
            m_writing.get();
    }

private:
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };

    // Switches O_DIRECT on or off; returns whether it is on.
    bool SetDirect(bool on)
    {
        const int flags = ::fcntl(m_out.Descriptor(), F_GETFL);
        if (flags < 0)
            return false;
        const int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
        if (::fcntl(m_out.Descriptor(), F_SETFL, wanted) != 0)
            return (flags & O_DIRECT) != 0;
        return on;
    }

    TAtomicFile& m_out;
    bool m_direct;
    std::unique_ptr<unsigned char[], Free> m_buffers[2];
    int m_next = 0;
    std::unique_ptr<WriteBehind> m_writeBehind;
    std::future<void> m_writing; // last: waited for before the buffers go
};

} // namespace

Crypto* Crypto::GetInstance()
{
    return Singleton<Crypto>::GetInstance();
}

std::shared_ptr<EVP_CIPHER_CTX> Crypto::GetCipherContext()
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context)
        Fail(u"Call to EVP_CIPHER_CTX_new failed!", QorErrorsError::AutoGenError_0x8F23B492());
    return std::shared_ptr<EVP_CIPHER_CTX>(context, EVP_CIPHER_CTX_free);
}

std::tuple<Crypto::Bytes, Crypto::Bytes> Crypto::AesGcmEncrypt(const Bytes& plainText, Bytes key, Bytes iv,
                                                                 int tagLength)
{
    CheckKeyAndIv(key, iv);
    CheckGcmInputSize(plainText.size(), u"a buffer");
    if (plainText.size() > std::size_t(INT_MAX))
        Fail(u"Call to EVP_EncryptUpdate failed!", QorErrorsError::AutoGenError_0x8F23FFCA());
    Bytes cipherText(plainText.size());
    const auto context = GetCipherContext();
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1)
        Fail(u"Call to EVP_EncryptInit_ex failed!", QorErrorsError::AutoGenError_0x8F23940A());
    int produced = 0;
    if (EVP_EncryptUpdate(context.get(), cipherText.data(), &produced, plainText.data(), int(plainText.size())) != 1)
        Fail(u"Call to EVP_EncryptUpdate failed!", QorErrorsError::AutoGenError_0x8F23FFCA());
    int last = 0;
    if (EVP_EncryptFinal_ex(context.get(), cipherText.data() + produced, &last) != 1)
        Fail(u"Call to EVP_EncryptFinal_ex failed!", QorErrorsError::AutoGenError_0x8F23812A());
    Bytes tag(static_cast<std::size_t>(tagLength));
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagLength, tag.data()) != 1)
        Fail(u"Call to EVP_CIPHER_CTX_ctrl failed!", QorErrorsError::AutoGenError_0x8F23E4F5());
    cipherText.resize(std::size_t(produced + last));
    return {std::move(cipherText), std::move(tag)};
}

Crypto::Bytes Crypto::AesGcmEncrypt(const TPath& input, const TPath& output, Bytes key, Bytes iv, int tagLength)
{
    CheckKeyAndIv(key, iv);
    TFile in(input, TFile::Mode::Read);
    const long long inputSize = in.Size();
    CheckGcmInputSize(std::uint64_t(inputSize), TFormat(u"'%1'", input.NativeString()));
    Bytes tag(static_cast<std::size_t>(tagLength));

    const auto context = GetCipherContext();
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1)
        Fail(u"Call to EVP_EncryptInit_ex failed!", QorErrorsError::AutoGenError_0x8F2382DB());

    // Written beside the output and renamed into place when complete (TAtomicFile), so
    // that the output name never holds a partial cipher text.
    TAtomicFile out(output);
    // The input is read once, and the memory that cached what has been read goes back to
    // the kernel at once: encrypting a file does not grow the page cache by its size.
    ::posix_fadvise(in.Descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The cipher text goes to the disk straight from the buffer it was encrypted in
    // (O_DIRECT), while the next chunk is read and encrypted into the other buffer: no
    // copy into the page cache and no page cache to fill for it, which on a machine short
    // of free memory (or a virtual machine whose free memory went back to its host) costs
    // several times what the cipher does. Where the file system cannot, the cipher text
    // is written through the page cache and handed to the disk behind the writer.
    // A small file needs no chunk of the full size.
    const std::size_t chunkBytes = std::size_t(std::min<long long>(
        kFileChunkBytes, (std::max(inputSize, 1LL) + DirectWriter::kDirectAlign - 1) / DirectWriter::kDirectAlign *
                             DirectWriter::kDirectAlign));
    DirectWriter writer(out, chunkBytes);
    std::uint64_t done = 0;
    for (;;) {
        unsigned char* buffer = writer.NextBuffer();
        const std::size_t n = ReadFull(in, buffer, chunkBytes);
        if (n == 0)
            break;
        ::posix_fadvise(in.Descriptor(), off_t(done), off_t(n), POSIX_FADV_DONTNEED);
        int produced = 0;
        if (EVP_EncryptUpdate(context.get(), buffer, &produced, buffer, int(n)) != 1)
            throw QorvaneException(
                TFormat(u"Call to EVP_EncryptUpdate failed! CipherText length read thus far is '%1'", done),
                TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F23DB0B(), TError::ErrorSource::Application, 2));
        writer.Write(std::size_t(produced));
        done += n;
    }
    writer.Finish();
    // GCM has no block left over at the end; the buffer is only room for the call.
    unsigned char rest[EVP_MAX_BLOCK_LENGTH];
    int last = 0;
    if (EVP_EncryptFinal_ex(context.get(), rest, &last) != 1)
        Fail(u"Call to EVP_EncryptFinal_ex failed!", QorErrorsError::AutoGenError_0x8F232303());
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagLength, tag.data()) != 1)
        Fail(u"Call to EVP_CIPHER_CTX_ctrl failed!", QorErrorsError::AutoGenError_0x8F23A52C());
    if (std::uint64_t(out.Size()) != done)
        throw QorvaneException(TFormat(u"Encrypting '%1': the output holds %2 bytes instead of %3",
                                       input.NativeString(), out.Size(), done),
                               TError::ErrorInfo(QorErrorsError::OutputIncomplete_0x3C2E7A06(),
                                                 TError::ErrorSource::Application, 2));
    out.Commit();
    return tag;
}

Crypto::Bytes Crypto::RsaEncrypt(const Bytes& pemPublicKey, const Bytes& plainText)
{
    if (plainText.size() < kRsaPlainBytes)
        throw QorvaneException(TFormat(u"RSA key wrapping needs %1 bytes of plain text, got %2", kRsaPlainBytes,
                                       plainText.size()),
                               TError::ErrorInfo(QorErrorsError::BadKeyMaterial_0x3C2E7A05(),
                                                 TError::ErrorSource::Application, 2));
    const auto key = RsaPublicKeyFromPem(pemPublicKey);
    const std::shared_ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    // OAEP with SHA-1 for both the label hash and MGF1, and an empty label.
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1()) != 1)
        Fail(u"Call to RSA_public_encrypt failed!", QorErrorsError::AutoGenError_0x8F2379B4());
    Bytes out(std::size_t(EVP_PKEY_get_size(key.get())));
    std::size_t outLength = out.size();
    if (EVP_PKEY_encrypt(context.get(), out.data(), &outLength, plainText.data(), kRsaPlainBytes) != 1)
        Fail(u"Call to RSA_public_encrypt failed!", QorErrorsError::AutoGenError_0x8F2379B4());
    out.resize(outLength);
    return out;
}

Crypto::Bytes Crypto::GetRandomBytes(int count)
{
    Bytes bytes(static_cast<std::size_t>(count));
    if (count > 0 && RAND_bytes(bytes.data(), count) != 1)
        Fail(u"Call to RAND_bytes failed", QorErrorsError::AutoGenError_0x8F23BC97());
    return bytes;
}

Crypto::Bytes Crypto::AesGcmDecrypt(const Bytes& cipherText, const Bytes& key, const Bytes& iv, const Bytes& tag)
{
    CheckKeyAndIv(key, iv);
    if (cipherText.size() > std::size_t(INT_MAX) || tag.size() > std::size_t(INT_MAX))
        Fail(u"Call to EVP_DecryptUpdate failed!", QorErrorsError::AutoGenError_0x8F23DF2F());
    Bytes plainText(cipherText.size());
    const auto context = GetCipherContext();
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1)
        Fail(u"Call to EVP_DecryptInit_ex failed!", QorErrorsError::AutoGenError_0x8F23B498());
    // The expected tag goes in before any cipher text; OpenSSL only reads it.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(tag.size()), const_cast<unsigned char*>(tag.data())) != 1)
        Fail(u"Call to EVP_CIPHER_CTX_ctrl failed!", QorErrorsError::AutoGenError_0x8F23B979());
    int produced = 0;
    if (EVP_DecryptUpdate(context.get(), plainText.data(), &produced, cipherText.data(), int(cipherText.size())) != 1)
        Fail(u"Call to EVP_DecryptUpdate failed!", QorErrorsError::AutoGenError_0x8F23DF2F());
    int last = 0;
    if (EVP_DecryptFinal_ex(context.get(), plainText.data() + produced, &last) != 1)
        Fail(u"Call to EVP_DecryptFinal_ex failed!", QorErrorsError::AutoGenError_0x8F235AD8());
    plainText.resize(std::size_t(produced + last));
    return plainText;
}

} // namespace QorErrorReporting
