/*
 * Checks the encoder and decoder against known pairs, against each other over many lengths, and
 * against malformed text. The helpers turn strings into bytes and join the encoder's pieces, so
 * that split and unsplit output can be compared.
 */
#include "qorcorexml/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

TString Encode(const std::vector<unsigned char>& bytes, bool singlePiece = true)
{
    std::vector<TString> pieces;
    Base64Encode(bytes.data(), static_cast<unsigned int>(bytes.size()), pieces, singlePiece);
    TString joined;
    for (const TString& piece : pieces)
        joined += piece;
    return joined;
}

} // namespace

TEST(Base64, EncodesTheTestVectorsOfTheStandard)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Encode(Bytes(plain)).toStdString(), encoded) << plain;
        // The old content shows that decoding replaces it, even when the text is empty.
        std::vector<unsigned char> decoded{'x'};
        EXPECT_TRUE(Base64Decode(TString(encoded), decoded)) << encoded;
        EXPECT_EQ(decoded, Bytes(plain)) << encoded;
    }
    // Both characters beyond the letters and digits are the standard ones, not the URL-safe ones.
    EXPECT_EQ(Encode({0xFB, 0xFF, 0xBF}).toStdString(), "+/+/");
}

TEST(Base64, EveryByteValueAndLengthRoundTrips)
{
    // Gives 768 bytes: 0 to 255 in order, then their doubles and triples, cut to eight bits.
    std::vector<unsigned char> all;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b)
            all.push_back(static_cast<unsigned char>(b * (round + 1)));
    // The lengths cover all three remainders of a division by 3, and so no padding, "=" and "==".
    for (std::size_t length : {1u, 2u, 3u, 31u, 32u, 256u, 257u, 768u}) {
        const std::vector<unsigned char> bytes(all.begin(), all.begin() + length);
        const TString single = Encode(bytes, true);
        EXPECT_EQ(Encode(bytes, false), single) << "the pieces join to the one text";
        std::vector<unsigned char> decoded;
        ASSERT_TRUE(Base64Decode(single, decoded));
        EXPECT_EQ(decoded, bytes) << length;
    }
}

TEST(Base64, PiecesAreOneLineEachWhenSplit)
{
    const std::vector<unsigned char> bytes(256, 0x5A);
    std::vector<TString> pieces;
    Base64Encode(bytes.data(), 256, pieces, false);
    // 256 bytes make 86 groups of four characters: four full pieces of 76 and one of 40.
    ASSERT_EQ(pieces.size(), 5u); // 344 characters
    for (const TString& piece : pieces) {
        EXPECT_LE(piece.size(), 76);
        EXPECT_FALSE(piece.contains(u'\n'));
    }
    pieces.clear();
    Base64Encode(bytes.data(), 256, pieces, true);
    EXPECT_EQ(pieces.size(), 1u);
}

TEST(Base64, RejectsWhatIsNoPaddedStandardBase64)
{
    // The cases include wrong lengths, padding in the middle ("Zm=v"), padding before the last
    // group ("Zg==Zg=="), white space and the URL-safe characters.
    for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm=v", "Zm9v\n", "Zm 9v", "Zm-_", "Zm9v!A==", "é123"}) {
        // Starts filled, so that the check for an empty result proves the decoder cleared it.
        std::vector<unsigned char> decoded{1, 2, 3};
        EXPECT_FALSE(Base64Decode(TString(bad), decoded)) << bad;
        EXPECT_TRUE(decoded.empty()) << bad;
    }
}
