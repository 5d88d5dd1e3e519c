/*
 * Checks the JSON form of the encryption record: which members are written and in what order, and
 * how lenient or strict reading is. Make() builds a record with known bytes, and Written() gives
 * its JSON, which is compared with golden files or literals. The reading tests go the other way,
 * from JSON text to a record and back to text, so that defaults and ignored input show up in the
 * output.
 */
#include "PackageEncryptionMetadata.h"
#include "RecordTestSupport.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace QorErrorReporting;
using Bytes = PackageEncryptionMetadata::Bytes;

namespace {

// The end is exclusive, so Range(0xF0, 0x100) gives 16 bytes and ends with 0xFF. An end above
// 0x100 would wrap round to 0.
Bytes Range(int from, int to)
{
    Bytes bytes(std::size_t(to - from));
    std::iota(bytes.begin(), bytes.end(), static_cast<unsigned char>(from));
    return bytes;
}

PackageEncryptionMetadata Make(const Bytes& customData)
{
    // The length is above 4294967295, so it would be cut short if it passed through 32 bits. The
    // first range holds every byte value once, which puts them all through Base64.
    return PackageEncryptionMetadata(u"key-2024", u"AES/GCM/NoPadding", u"RSAES-OAEP", 6000000000ull, Range(0, 256),
                                     Range(0xA0, 0xAC), Range(0xF0, 0x100), customData, Range(0, 12), Range(16, 32));
}

std::string Written(const JsonFileSerializedObject& record)
{
    return Json::Write(record.ToJson());
}

class EncryptionRecord : public qortest::RecordTest {};

} // namespace

TEST_F(EncryptionRecord, WithoutCustomDataSevenMembersWithItTen)
{
    const std::string customData = R"({"host":"h"})";
    const struct {
        Bytes custom;
        const char* golden;
    } cases[] = {{{}, "encryption-metadata.json"}, {Bytes(customData.begin(), customData.end()), "encryption-metadata-custom-data.json"}};
    // Whether custom data is empty decides the form: its IV and tag are set in both cases, but are
    // written only along with it.
    for (const auto& c : cases) {
        auto record = Make(c.custom);
        record.SetFilePath(PathOf("p.zip.qormeta"));
        record.Save();
        EXPECT_EQ(Read("p.zip.qormeta"), qortest::Golden(c.golden));
        const auto loaded = JsonFileSerializedObject::Load<PackageEncryptionMetadata>(PathOf("p.zip.qormeta"));
        EXPECT_EQ(Written(*loaded), qortest::Golden(c.golden));
    }
}

TEST_F(EncryptionRecord, ReadingIgnoresCaseAndUnknownKeysAndTheLaterDuplicateWins)
{
    std::string json = qortest::Golden("encryption-metadata-custom-data.json");
    for (const char* key : {"enc-key-id", "enc-cek-alg", "enc-unencrypted-content-length", "client-custom-data-tag"}) {
        std::string upper = key;
        for (char& ch : upper)
            ch = char(std::toupper(ch));
        // The quotes are part of the search, so a key cannot match inside a longer one. Upper case
        // keeps the length, so the two extra characters replaced are the quotes.
        json.replace(json.find(std::string("\"") + key + "\""), upper.size() + 2, "\"" + upper + "\"");
    }
    // Position 1 is just behind the opening brace, and the trailing comma keeps the text valid
    // JSON.
    json.insert(1, R"("unknown":[1,2],)");
    EXPECT_EQ(Written(PackageEncryptionMetadata(Json::Parse(json))), qortest::Golden("encryption-metadata-custom-data.json"));

    // The two keys differ only in case, so they count as duplicates and "b" wins. The length is
    // unsigned: -1 becomes 2^64 - 1, or 18446744073709551615.
    EXPECT_EQ(Written(PackageEncryptionMetadata(Json::Parse(R"({"enc-key-id":"a","ENC-KEY-ID":"b","enc-unencrypted-content-length":-1})"))),
              R"({"enc-key-id":"b","enc-cek-alg":"","enc-wrap-alg":"","enc-unencrypted-content-length":18446744073709551615,)"
              R"("enc-key":"","enc-iv":"","enc-tag":""})");
    // Base64 that does not decode leaves its value empty; custom data without IV and tag keeps them empty.
    EXPECT_EQ(Written(PackageEncryptionMetadata(Json::Parse(R"({"enc-key":"not base64!","client-custom-data":"AAE="})"))),
              R"({"enc-key-id":"","enc-cek-alg":"","enc-wrap-alg":"","enc-unencrypted-content-length":0,)"
              R"("enc-key":"","enc-iv":"","enc-tag":"","client-custom-data":"AAE=","client-custom-data-iv":"","client-custom-data-tag":""})");

    // A missing key leaves a default, but a value of the wrong type throws, and so do null and a
    // fraction given for the length.
    for (const char* bad : {R"("x")", R"({"enc-unencrypted-content-length":"12"})", R"({"enc-unencrypted-content-length":1.5})",
                            R"({"enc-iv":7})", R"({"enc-key-id":null})"})
        EXPECT_THROW(PackageEncryptionMetadata(Json::Parse(bad)), Json::TypeError) << bad;
}

TEST_F(EncryptionRecord, ItsMembersAppendToAnotherObjectInOrder)
{
    Json::Value upload = Json::Value::object();
    upload["client-issue-id"] = "p";
    const Json::Value record = Make({}).ToJson();
    for (const auto& [key, value] : record.items())
        upload[key] = value;
    std::vector<std::string> keys;
    for (const auto& [key, value] : upload.items())
        keys.push_back(key);
    // The existing member stays in front and the seven others follow in the record's own order, so
    // the object must keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"client-issue-id", "enc-key-id", "enc-cek-alg", "enc-wrap-alg",
                                              "enc-unencrypted-content-length", "enc-key", "enc-iv", "enc-tag"}));
}
