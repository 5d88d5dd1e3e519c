// Texts to and from the bytes of names and records: nothing is lost on the way.

#include "qorsys/TString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The text of `units` UTF-16 code units as they are: lone surrogates and a byte-order mark in front included.
TString Units(std::initializer_list<char16_t> units)
{
    return QString(reinterpret_cast<const QChar*>(std::data(units)), qsizetype(units.size()));
}

} // namespace

// Every byte string comes back as it was, whatever it holds: a file name's bytes as the
// file system gave them, read into a text and written out again.
TEST(TString, AnyBytesSurviveTheTripThroughAText)
{
    const std::string cases[] = {
        "",
        "plain worker.4242.dmp",
        "w\xe9rker",                     // Latin-1: no UTF-8
        "\xef\xbb\xbf\xef\xbb\xbfx",     // two byte-order marks in front
        "\xff\xfe",
        "\xed\xa0\x80\xed\xb3\xa9",      // surrogates written as UTF-8
        "\xc0\xaf",                      // an overlong form
        "\xf4\x90\x80\x80",              // past U+10FFFF
        "a\xf0\x9f\x93",                 // cut short
        "\xf0\x9f\x93\xa9\xe9",          // U+1F4E9 (its low surrogate is U+DCE9), then a lone 0xE9
        "caf\xc3\xa9 \xe2\x80\xa8 \x01\n",
    };
    for (const std::string& bytes : cases) {
        EXPECT_EQ(TString::fromStdString(bytes).toStdString(), bytes);
        EXPECT_EQ(TString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toStdString(), bytes);
        EXPECT_EQ(TString::fromLocal8Bit(bytes.data(), qsizetype(bytes.size())).toStdString(), bytes);
        EXPECT_EQ(TString::fromUtf8(std::string_view(bytes)).toUtf8String(), bytes);
    }
}

// Valid UTF-8 reads as its characters, a byte-order mark in front as one too; each byte that
// is no part of a UTF-8 sequence is a lone surrogate of its own, U+DC00 plus the byte.
TEST(TString, BytesThatAreNoUtf8AreLoneSurrogatesOfTheirOwn)
{
    EXPECT_EQ(TString::fromStdString("\xef\xbb\xbfx"), Units({0xFEFF, u'x'}));
    EXPECT_EQ(TString::fromStdString("caf\xc3\xa9"), TString(u"caf\u00e9"));
    EXPECT_EQ(TString::fromStdString("w\xe9r"), Units({u'w', 0xDCE9, u'r'}));
    EXPECT_EQ(TString::fromStdString("\xed\xa0\x80"), Units({0xDCED, 0xDCA0, 0xDC80}));
    EXPECT_EQ(TString::fromStdString("\xf0\x9f\x93\xa9"), Units({0xD83D, 0xDCE9}));
    // A lone surrogate that no byte stands for is written as U+FFFD.
    EXPECT_EQ(Units({u'a', 0xD800, u'b', 0xDC10}).toStdString(), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

// Names leave the program as valid Unicode, each its own: a byte that is no UTF-8 shows as
// "\xHH", and a backslash of the name's own is doubled only where it would read as such an
// escape, so names written with backslashes (a database path flattened into one name) keep them.
TEST(TString, NamesShownForTheServiceStayApart)
{
    const struct {
        std::string bytes, shown;
    } cases[] = {
        {"w\xe9rker", "w\\xe9rker"},
        {"w\\xe9rker", "w\\\\xe9rker"},
        {"winproc\\database\\pending\\abd3.dmp", "winproc\\database\\pending\\abd3.dmp"},
        {"a\\\xe9", "a\\\\\\xe9"},
        {"\\\\server", "\\\\\\server"},
        {"end\\", "end\\"},
        {"x\\u00e9", "x\\\\u00e9"},
        {"x\\u00", "x\\u00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TString::fromStdString(c.bytes).BytesShown().toStdString(), c.shown) << c.bytes;
    // What the log shows keeps every backslash as it is.
    EXPECT_EQ(TString::fromStdString("\\w\\xe9\xe9").ValidUnicode().toStdString(), "\\w\\xe9\\xe9");
    // Every name of up to five pieces from these shows differently from every other.
    const std::string pieces[] = {"\\", "x", "u", "e", "9", "0", "\xe9"};
    std::map<std::string, std::string> shownBy;
    std::vector<std::string> names{""};
    for (std::size_t length = 0; length < 5; ++length) {
        std::vector<std::string> longer;
        for (const std::string& name : names)
            for (const std::string& piece : pieces)
                longer.push_back(name + piece);
        for (const std::string& name : longer) {
            const std::string shown = TString::fromStdString(name).BytesShown().toStdString();
            const auto [at, added] = shownBy.emplace(shown, name);
            EXPECT_TRUE(added) << "'" << name << "' and '" << at->second << "' both show as '" << shown << "'";
        }
        names = std::move(longer);
    }
}
