#pragma once
// How one package file was encrypted: the service key that wrapped the content key,
// the two algorithm names, the zip's size before encryption, the wrapped key, the IV
// and tag, and the package's metadata encrypted under the same key with its own IV
// and tag. Byte values appear in the JSON as one-line padded Base64. The record
// stores what it is handed and checks no length; it is used through ToJson only.

#include "JsonFileSerializedObject.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <vector>

namespace QorErrorReporting {

class PackageEncryptionMetadata : public JsonFileSerializedObject {
public:
    using Bytes = std::vector<unsigned char>;

    PackageEncryptionMetadata(TString keyId, TString contentAlgorithm, TString keyWrapAlgorithm,
                              std::uint64_t unencryptedContentLength, const Bytes& wrappedKey, const Bytes& iv,
                              const Bytes& tag, const Bytes& clientCustomData, const Bytes& clientCustomDataIv,
                              const Bytes& clientCustomDataTag);
    // Members are matched ignoring case; unknown ones are skipped, a later duplicate
    // wins. A value that is not an object, a text member that is not a string or a
    // length that is not an integer throws Json::TypeError. Base64 that does not
    // decode leaves that byte value empty.
    explicit PackageEncryptionMetadata(const Json::Value& json);

    // Seven members, and the three client-custom-data members after them only when
    // there is client custom data.
    Json::Value ToJson() const override;

private:
    TString m_keyId;
    TString m_contentAlgorithm;
    TString m_keyWrapAlgorithm;
    std::uint64_t m_unencryptedContentLength = 0;
    Bytes m_wrappedKey;
    Bytes m_iv;
    Bytes m_tag;
    Bytes m_clientCustomData;
    Bytes m_clientCustomDataIv;
    Bytes m_clientCustomDataTag;
};

} // namespace QorErrorReporting
