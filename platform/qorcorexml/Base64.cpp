/*
 * Turns bytes into Base64 text and back, three bytes against four characters at a time. Both
 * directions hold such a group in the low 24 bits of an integer. The decode table is computed from
 * the encoder's alphabet at compile time, so the two cannot disagree. The encoder builds the whole
 * text before it cuts pieces, and the decoder empties its output as soon as it meets a bad
 * character.
 */
#include "Base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned kPieceLength = 76;

// The 6-bit value of each alphabet character; -1 for every other character.
constexpr std::array<std::int8_t, 128> MakeDecodeTable()
{
    // Zero would be a wrong filler, since it is the value of 'A'.
    std::array<std::int8_t, 128> table{};
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecodeTable = MakeDecodeTable();

int SextetOf(char16_t c)
{
    // The range check must come first, because a 16-bit character can lie far beyond the 128
    // entries.
    return c < kDecodeTable.size() ? kDecodeTable[c] : -1;
}

} // namespace

void Base64Encode(const unsigned char* data, unsigned int count, std::vector<TString>& pieces, bool singlePiece)
{
    std::string text;
    text.reserve((std::size_t(count) + 2) / 3 * 4);
    unsigned int i = 0;
    for (; i + 3 <= count; i += 3) {
        // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47, giving "Zm9v".
        const std::uint32_t group = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        text += kAlphabet[(group >> 18) & 0x3F];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += kAlphabet[(group >> 6) & 0x3F];
        text += kAlphabet[group & 0x3F];
    }
    // One byte left over gives two characters and "==", two give three and "=". "f" becomes
    // 0x660000, so 25 and 32, giving "Zg==".
    if (const unsigned int rest = count - i; rest > 0) {
        const std::uint32_t group = (std::uint32_t(data[i]) << 16) | (rest == 2 ? std::uint32_t(data[i + 1]) << 8 : 0);
        text += kAlphabet[(group >> 18) & 0x3F];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        text += '=';
    }
    if (text.empty())
        return;
    if (singlePiece) {
        pieces.push_back(TString::fromLatin1(text.data(), qsizetype(text.size())));
        return;
    }
    // 76 is a multiple of 4, so no group is split between pieces.
    for (std::size_t at = 0; at < text.size(); at += kPieceLength)
        pieces.push_back(TString::fromLatin1(text.data() + at, qsizetype(std::min<std::size_t>(kPieceLength, text.size() - at))));
}

bool Base64Decode(const TString& text, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    const std::u16string chars = text.toStdU16String();
    // Empty text passes this check and decodes to no bytes.
    if (chars.size() % 4 != 0)
        return false;
    bytes.reserve(chars.size() / 4 * 3);
    for (std::size_t at = 0; at < chars.size(); at += 4) {
        const bool last = at + 4 == chars.size();
        // Padding may only close the text: "xx==" or "xxx=".
        const int padding = last ? (chars[at + 3] == u'=') + (chars[at + 2] == u'=' && chars[at + 3] == u'=') : 0;
        std::uint32_t group = 0;
        // Only the characters before the padding are looked up, so any other "=" fails as a
        // character outside the alphabet.
        for (int k = 0; k < 4 - padding; ++k) {
            const int sextet = SextetOf(chars[at + k]);
            if (sextet < 0) {
                bytes.clear();
                return false;
            }
            group |= std::uint32_t(sextet) << (18 - 6 * k);
        }
        bytes.push_back(static_cast<unsigned char>(group >> 16));
        if (padding < 2)
            bytes.push_back(static_cast<unsigned char>(group >> 8));
        if (padding < 1)
            bytes.push_back(static_cast<unsigned char>(group));
    }
    return true;
}
