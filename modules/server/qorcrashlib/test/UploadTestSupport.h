#pragma once
// Shared pieces of the encryption and upload tests: a package as the upload sees it,
// a throw-away RSA key, and an independent decryption (python3-cryptography) of what
// the encrypter wrote.

#include "CrashPackageMetadata.h"
#include "Package.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qortest {

// Upload name: the local identifier as 32 hex digits (what the service expects of a
// crash upload); optionally a crash metadata record.
class UploadTestPackage : public QorErrorReporting::Package {
public:
    UploadTestPackage(const TString& name, QorErrorReporting::PackageType type, bool withMetadata)
        : Package(name, type)
    {
        if (withMetadata)
            m_packageMetadata =
                std::make_shared<QorErrorReporting::CrashPackageMetadata>(u"build-host", u"example.test", u"worker");
    }
    explicit UploadTestPackage(const QorErrorReporting::Json::Value& json) : Package(json) {}

    TString GetPackageUploadName() const override { return GetLocalPackageId().ToString(1); }
    TString ToString() const override { return GetPackageName(); }
    TString GetProductBuild() const override { return u"2024.1.7"; }
    TString GetProductEdition() const override { return u"Server"; }
    TString GetSystemOS() const override { return u"Linux"; }
    TString GetSystemOSVersion() const override { return u"6.1.0"; }
    TString GetSystemOSArchitecture() const override { return u"x86_64"; }
    std::shared_ptr<QorErrorReporting::PackageMetadata> GetPackageMetadata() override { return m_packageMetadata; }
};

// Standard output of a shell command; the test fails when it exits non-zero.
inline std::string CommandStdout(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << output;
    return output;
}

// A 2048-bit RSA key pair made with the openssl tool: private.pem and public.pem.
struct RsaKeyFiles {
    explicit RsaKeyFiles(const TempDir& dir)
        : privatePem(dir / "private.pem"), publicPem(dir / "public.pem")
    {
        CommandStdout("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + privatePem +
                   " 2>/dev/null && openssl pkey -in " + privatePem + " -pubout -out " + publicPem);
    }
    // The public key as the key download returns it: PEM text and one zero byte.
    std::vector<unsigned char> DownloadedForm() const
    {
        const std::string text = ReadFile(publicPem);
        std::vector<unsigned char> bytes(text.begin(), text.end());
        bytes.push_back(0);
        return bytes;
    }
    std::string privatePem;
    std::string publicPem;
};

// Reverses the package encryption the way the service does: unwraps the content key
// from the record with the private key, decrypts `encrypted` into `output`, and
// returns the decrypted client custom data (empty when the record has none).
inline std::string DecryptPackage(const TempDir& dir, const std::string& privatePem, const std::string& record,
                                  const std::string& encrypted, const std::string& output)
{
    const std::string script = dir / "decrypt_package.py";
    WriteFile(script,
              "import sys, json, base64\n"
              "from cryptography.hazmat.primitives import hashes, serialization\n"
              "from cryptography.hazmat.primitives.asymmetric import padding\n"
              "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
              "key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)\n"
              "rec = json.load(open(sys.argv[2]))\n"
              "b = lambda name: base64.b64decode(rec[name], validate=True)\n"
              "cek = key.decrypt(b('enc-key'), padding.OAEP(mgf=padding.MGF1(hashes.SHA1()),"
              " algorithm=hashes.SHA1(), label=None))\n"
              "assert len(cek) == 32 and len(b('enc-iv')) == 12 and len(b('enc-tag')) == 16\n"
              "data = open(sys.argv[3], 'rb').read()\n"
              "open(sys.argv[4], 'wb').write(AESGCM(cek).decrypt(b('enc-iv'), data + b('enc-tag'), None))\n"
              "if 'client-custom-data' in rec:\n"
              "    sys.stdout.write(AESGCM(cek).decrypt(b('client-custom-data-iv'),"
              " b('client-custom-data') + b('client-custom-data-tag'), None).decode())\n");
    return CommandStdout("/usr/bin/python3 " + script + " " + privatePem + " " + record + " " + encrypted + " " + output);
}

} // namespace qortest
