/*
 * Turns the encryption record into JSON and back. Both directions share one set of member names,
 * so a name changed here changes what is written and what is recognised together. Byte values
 * travel as Base64 text: ToJson encodes them through a local helper, while the JSON constructor
 * first collects the texts and decodes them in a second pass. No encryption happens here; the
 * values are stored as handed in.
 */
#include "PackageEncryptionMetadata.h"

#include "qorcorexml/Base64.h"

#include <array>

namespace QorErrorReporting {

namespace {

// Records already on disk carry these names. After a rename, the constructor would skip the old
// member as unknown and leave its field at the default.
const TString s_PublicRsaKeyId = u"enc-key-id";
const TString s_Cipher = u"enc-cek-alg";
const TString s_TransportAlgorithm = u"enc-wrap-alg";
const TString s_UnencryptedContentLength = u"enc-unencrypted-content-length";
const TString s_EncryptedKey = u"enc-key";
const TString s_IV = u"enc-iv";
const TString s_Tag = u"enc-tag";
const TString s_EncryptedPackageMetadata = u"client-custom-data";
const TString s_EncryptedPackageMetadataIV = u"client-custom-data-iv";
const TString s_EncryptedPackageMetadataTag = u"client-custom-data-tag";

// The encoder delivers its text in pieces, joined here in order. A 16-byte value, for example,
// becomes 24 characters ending in "==".
std::string ToBase64(const PackageEncryptionMetadata::Bytes& bytes)
{
    std::vector<TString> pieces;
    Base64Encode(bytes.data(), static_cast<unsigned int>(bytes.size()), pieces, true);
    TString text;
    for (const TString& piece : pieces)
        text += piece;
    return text.toStdString();
}

} // namespace

// The texts are moved in, but the byte vectors are copied, so the caller keeps its own buffers,
// the wrapped key's included.
PackageEncryptionMetadata::PackageEncryptionMetadata(TString keyId, TString contentAlgorithm, TString keyWrapAlgorithm,
                                                     std::uint64_t unencryptedContentLength, const Bytes& wrappedKey,
                                                     const Bytes& iv, const Bytes& tag, const Bytes& clientCustomData,
                                                     const Bytes& clientCustomDataIv, const Bytes& clientCustomDataTag)
    : m_keyId(std::move(keyId)),
      m_contentAlgorithm(std::move(contentAlgorithm)),
      m_keyWrapAlgorithm(std::move(keyWrapAlgorithm)),
      m_unencryptedContentLength(unencryptedContentLength),
      m_wrappedKey(wrappedKey),
      m_iv(iv),
      m_tag(tag),
      m_clientCustomData(clientCustomData),
      m_clientCustomDataIv(clientCustomDataIv),
      m_clientCustomDataTag(clientCustomDataTag)
{
}

PackageEncryptionMetadata::PackageEncryptionMetadata(const Json::Value& json)
{
    // The Base64 texts are decoded after the last member, in field order.
    const std::array<std::pair<const TString*, Bytes*>, 6> encoded = {{
        {&s_EncryptedKey, &m_wrappedKey},
        {&s_IV, &m_iv},
        {&s_Tag, &m_tag},
        {&s_EncryptedPackageMetadata, &m_clientCustomData},
        {&s_EncryptedPackageMetadataIV, &m_clientCustomDataIv},
        {&s_EncryptedPackageMetadataTag, &m_clientCustomDataTag},
    }};
    // Runs parallel to the table above: "enc-tag" is entry 2, so its text waits in texts[2] and is
    // decoded into m_tag. A repeated member overwrites the waiting text, so only the last one is
    // ever decoded.
    std::array<TString, 6> texts;

    for (const auto& [name, value] : Json::GetObject(json)) {
        if (Json::KeyIs(name, s_PublicRsaKeyId)) {
            m_keyId = TString::fromStdString(Json::GetString(value));
        } else if (Json::KeyIs(name, s_Cipher)) {
            m_contentAlgorithm = TString::fromStdString(Json::GetString(value));
        } else if (Json::KeyIs(name, s_TransportAlgorithm)) {
            m_keyWrapAlgorithm = TString::fromStdString(Json::GetString(value));
        } else if (Json::KeyIs(name, s_UnencryptedContentLength)) {
            m_unencryptedContentLength = Json::GetUInt64(value);
        } else {
            // A name that matches none of the six entries falls through, and its value is not even
            // checked for type.
            for (std::size_t i = 0; i < encoded.size(); ++i) {
                if (Json::KeyIs(name, *encoded[i].first)) {
                    texts[i] = TString::fromStdString(Json::GetString(value));
                    break;
                }
            }
        }
    }
    // Reached only once every member has passed its type check, since a wrong type throws out of
    // the loop above.
    for (std::size_t i = 0; i < encoded.size(); ++i)
        Base64Decode(texts[i], *encoded[i].second);
}

Json::Value PackageEncryptionMetadata::ToJson() const
{
    Json::Value json = Json::Value::object();
    json[s_PublicRsaKeyId.toStdString()] = m_keyId.toStdString();
    json[s_Cipher.toStdString()] = m_contentAlgorithm.toStdString();
    json[s_TransportAlgorithm.toStdString()] = m_keyWrapAlgorithm.toStdString();
    // Stays a JSON number, because the constructor reads it back with GetUInt64.
    json[s_UnencryptedContentLength.toStdString()] = m_unencryptedContentLength;
    json[s_EncryptedKey.toStdString()] = ToBase64(m_wrappedKey);
    json[s_IV.toStdString()] = ToBase64(m_iv);
    json[s_Tag.toStdString()] = ToBase64(m_tag);
    // The cipher text alone decides for all three: when it is empty, an IV or tag that is set is
    // not written either.
    if (!m_clientCustomData.empty()) {
        json[s_EncryptedPackageMetadata.toStdString()] = ToBase64(m_clientCustomData);
        json[s_EncryptedPackageMetadataIV.toStdString()] = ToBase64(m_clientCustomDataIv);
        json[s_EncryptedPackageMetadataTag.toStdString()] = ToBase64(m_clientCustomDataTag);
    }
    return json;
}

} // namespace QorErrorReporting
