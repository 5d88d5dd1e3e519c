/*
 * Checks DetectEncoding on byte strings with and without marks, then the UTF-16 and UTF-32
 * decoders on whole and cut input. Detect passes pointer and length, so zero bytes inside a sample
 * count.
 */
#include "qorcoreplatform/DetectEncoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int Detect(const std::string& bytes)
{
    return DetectEncoding(bytes.data(), bytes.size());
}

// Splitting by value puts the low byte first on a machine of any byte order: 0xE9 becomes E9 00.
std::string Utf16Le(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text) {
        out.push_back(char(c & 0xFF));
        out.push_back(char(c >> 8));
    }
    return out;
}

} // namespace

TEST(DetectEncoding, MarksAndPatterns)
{
    using namespace std::string_literals;
    // The s suffix keeps embedded zeros, where a plain literal would end at the first one.
    // "\xFF\xFE\0\0" also begins with the UTF-16 mark, so that row demands that the longer UTF-32
    // mark wins. Malformed UTF-8 is expected as Latin1, except where the text merely ends inside a
    // sequence.
    const std::pair<std::string, int> cases[] = {
        {""s, TextEncoding::Utf8},
        {"\0"s, TextEncoding::Utf8},
        {"plain ascii\n\0"s, TextEncoding::Utf8},
        {"\xEF\xBB\xBFwith mark"s, TextEncoding::Utf8},
        {"caf\xC3\xA9\0"s, TextEncoding::Utf8},
        {"cut \xE2\x82"s, TextEncoding::Utf8},           // the probe ends inside a sequence
        {"caf\xE9 latin\0"s, TextEncoding::Latin1},
        {"\xC0\xAF overlong"s, TextEncoding::Latin1},
        {"\xED\xA0\x80 surrogate"s, TextEncoding::Latin1},
        {"\xFF\xFE" + Utf16Le(u"log"), TextEncoding::Utf16},
        {Utf16Le(u"{\"ts\":1}") + "\0"s, TextEncoding::Utf16}, // no mark: ASCII in 16-bit units
        {"\xFE\xFF\0a"s, TextEncoding::Utf16BigEndian},
        {"\0{\0\"\0t\0s"s, TextEncoding::Utf16BigEndian},
        {"\xFF\xFE\0\0{\0\0\0"s, TextEncoding::Utf32},
        {"{\0\0\0\"\0\0\0t\0\0\0"s, TextEncoding::Utf32},
        {"\0\0\xFE\xFF\0\0\0a"s, TextEncoding::Utf32BigEndian},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(Detect(bytes), expected) << testing::PrintToString(bytes);
}

TEST(DetectEncoding, DecodersTakeWholeUnitsAndDropTheMark)
{
    const std::string utf16 = "\xFF\xFE" + Utf16Le(u"é1") + "x"; // a cut unit at the end
    EXPECT_EQ(DecodeUtf16(utf16.data(), utf16.size()), TString(u"é1"));
    const std::string tail = Utf16Le(u"ab");
    EXPECT_EQ(DecodeUtf16(tail.data(), tail.size()), TString(u"ab"));
    // The explicit 14 covers the zeros: a 4-byte mark, two 4-byte units and 2 left-over bytes that
    // must be dropped.
    const std::string utf32("\xFF\xFE\0\0\xE9\0\0\0\x01\xF6\x01\0zz", 14);
    EXPECT_EQ(DecodeUtf32(utf32.data(), utf32.size()), TString(u"é\U0001F601"));
    EXPECT_EQ(DecodeUtf16(nullptr, 0), TString());
}
