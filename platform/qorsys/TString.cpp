/*
 * Converts between narrow bytes and UTF-16 text without losing malformed input, and makes
 * printable forms of the result. Reading asks Utf8SequenceAt about the bytes at the current
 * position and keeps a byte that starts no sequence as a marked low surrogate. Writing and the
 * display forms go the other way: they walk the text with ForEachPiece and treat characters, kept
 * bytes and other lone surrogates apart. Both directions share kByteEscape, so its value must be
 * the one the walk in the header tests for. Texts that need no such treatment leave early by a
 * shortcut.
 */
#include "qorsys/TString.h"

#include <algorithm>
#include <vector>

// A "\r" without a following "\n" stays, and the result is not scanned again: "\r\r\n" becomes
// "\r\n".
TString TString::dosToUnix() const
{
    TString out(*this);
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return out;
}

// Leaves `pos` on the separator that ended the token; the next call skips it. With "," and
// ",a,,b", the first call returns "a" and leaves 2, the second returns "b" and leaves 5, and the
// third returns an empty text.
TString TString::tokenize(const QString& separators, qsizetype& pos) const
{
    const qsizetype n = size();
    while (pos < n && separators.contains(at(pos)))
        ++pos;
    const qsizetype start = pos;
    while (pos < n && !separators.contains(at(pos)))
        ++pos;
    return mid(start, pos - start);
}

// By default "a,,b" gives three parts and an empty text gives one empty part; with `skipEmpty`
// they give two and none.
std::vector<TString> TString::Split(QChar separator, bool skipEmpty) const
{
    std::vector<TString> parts;
    for (const QString& piece : split(separator, skipEmpty ? Qt::SkipEmptyParts : Qt::KeepEmptyParts))
        parts.emplace_back(piece);
    return parts;
}

namespace {

// A byte that is no part of a UTF-8 sequence is kept as U+DC00 plus the byte.
constexpr char16_t kByteEscape = TString::kStrayByteUnits;

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The code point of the well-formed sequence of `length` bytes at `p`.
char32_t DecodeSequence(const unsigned char* p, std::size_t length)
{
    // `length` must come from Utf8SequenceAt, because nothing is checked here and the default
    // branch reads four bytes. The masks drop the marker bits: E2 82 AC gives 0x2000 | 0x80 | 0x2C
    // = U+20AC.
    switch (length) {
    case 1: return p[0];
    case 2: return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    case 3: return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    default: return char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    }
}

// Appends the shortest encoding: U+00E9 gives 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9. Surrogates
// are not checked for, so the caller must replace a lone one first.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool IsControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

constexpr char16_t kHexDigits[] = u"0123456789abcdef";

// "\x" and the two hex digits of `value`.
void AppendHexByte(QString& to, unsigned value)
{
    to += u"\\x";
    to += QChar(kHexDigits[(value >> 4) & 0xf]);
    to += QChar(kHexDigits[value & 0xf]);
}

// Whether the text holds any piece but characters: most texts hold none.
bool AllCharacters(const TString& text)
{
    // A valid surrogate pair also makes this false. The caller then walks the text, which takes
    // the pair as one character, so false costs time but does not change the result.
    return std::none_of(text.begin(), text.end(), [](QChar c) { return c.isSurrogate(); });
}

} // namespace

std::size_t TString::Utf8SequenceAt(std::string_view bytes)
{
    if (bytes.empty())
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char lead = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead < 0x80)
        return 1;
    // 80 to BF are continuation bytes, C0 and C1 could start only overlong forms, and F5 upwards
    // would pass U+10FFFF; they all end in the final branch with 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong form
        else if (lead == 0xED)
            high = 0x9F; // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // no overlong form
        else if (lead == 0xF4)
            high = 0x8F; // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The size is tested first, so p[1] is read only when it exists. A sequence cut off by the end
    // of the input gives 0 as well.
    if (bytes.size() < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!IsContinuation(p[i]))
            return 0;
    return length;
}

TString TString::fromUtf8(const char* s, qsizetype n)
{
    if (!s)
        return TString();
    const std::string_view bytes(s, n < 0 ? std::char_traits<char>::length(s) : std::size_t(n));
    // Most texts are plain ASCII: nothing to decide.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return (unsigned char)(c) < 0x80; }))
        return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    QString out;
    // Enough for any input: a sequence of one to three bytes makes one code unit, and one of four
    // bytes makes two.
    out.reserve(qsizetype(bytes.size()));
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = Utf8SequenceAt(bytes.substr(i));
        if (length == 0) {
            // Only one byte is consumed, so that a good sequence starting at the next byte is
            // still found. E2 82 41 becomes U+DCE2, U+DC82 and "A".
            out += QChar(char16_t(kByteEscape + (unsigned char)(bytes[i])));
            ++i;
            continue;
        }
        const char32_t c = DecodeSequence(reinterpret_cast<const unsigned char*>(bytes.data() + i), length);
        if (c < 0x10000) {
            out += QChar(char16_t(c));
        } else {
            out += QChar(QChar::highSurrogate(c));
            out += QChar(QChar::lowSurrogate(c));
        }
        i += length;
    }
    return TString(std::move(out));
}

std::string TString::toStdString() const
{
    // Without surrogates Qt's own conversion is enough. The qualified name matters: a plain
    // toStdString() would call this method again.
    if (AllCharacters(*this))
        return QString::toStdString();
    std::string out;
    // Three bytes per code unit is the upper bound, since a pair spends four bytes on two units.
    out.reserve(std::size_t(size()) * 3);
    ForEachPiece([&out](Piece piece, const char16_t* units, qsizetype count) {
        if (piece == Piece::StrayByte)
            out += char(units[0] - kByteEscape);
        else if (piece == Piece::LoneSurrogate)
            AppendUtf8(out, char32_t(QChar::ReplacementCharacter));
        else
            AppendUtf8(out, count == 2 ? QChar::surrogateToUcs4(units[0], units[1]) : char32_t(units[0]));
    });
    return out;
}

namespace {

bool IsHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Whether `text` at `at` holds what a backslash in front would make an escape of BytesShown:
// a backslash, "x" and two hex digits, or "u" and four.
bool ReadsAsEscape(const QString& text, qsizetype at)
{
    const auto hexDigits = [&](qsizetype from, qsizetype count) {
        if (from + count > text.size())
            return false;
        for (qsizetype i = from; i < from + count; ++i)
            if (!IsHexDigit(text[i]))
                return false;
        return true;
    };
    if (at >= text.size())
        return false;
    return text[at] == u'\\' || (text[at] == u'x' && hexDigits(at + 1, 2)) || (text[at] == u'u' && hexDigits(at + 1, 4));
}

} // namespace

TString TString::BytesShown() const
{
    if (AllCharacters(*this) && !contains(u'\\'))
        return *this;
    QString shown;
    shown.reserve(size() + 16);
    std::vector<qsizetype> backslashes; // where the text's own backslashes stand in `shown`
    ForEachPiece([&](Piece piece, const char16_t* units, qsizetype count) {
        if (piece == Piece::StrayByte) {
            AppendHexByte(shown, unsigned(units[0] - kByteEscape));
        } else if (piece == Piece::LoneSurrogate) {
            shown += u"\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                shown += QChar(kHexDigits[(units[0] >> shift) & 0xf]);
        } else {
            // Noted by position, because `shown` also receives the backslashes of generated
            // escapes, which must not be doubled. A backslash followed by stray byte E9 first
            // gives "\\xe9" and then, doubled, "\\\xe9". Inserting from the last position back
            // keeps the earlier ones valid.
            if (units[0] == u'\\')
                backslashes.push_back(shown.size());
            shown.append(reinterpret_cast<const QChar*>(units), count);
        }
    });
    // A backslash of the text's own is doubled where it would start an escape, last first, so
    // that each sees what finally follows it. Read back, "\\" is a backslash, "\xHH" a
    // byte, "\uHHHH" a lone surrogate, and any other backslash itself.
    for (auto it = backslashes.rbegin(); it != backslashes.rend(); ++it)
        if (ReadsAsEscape(shown, *it + 1))
            shown.insert(*it, u'\\');
    return TString(std::move(shown));
}

// Unlike BytesShown this cannot be read back: stray byte E9 and the four typed characters "\xe9"
// come out alike.
TString TString::ValidUnicode() const
{
    if (AllCharacters(*this))
        return *this;
    QString shown;
    shown.reserve(size() + 16);
    ForEachPiece([&shown](Piece piece, const char16_t* units, qsizetype count) {
        if (piece == Piece::StrayByte)
            AppendHexByte(shown, unsigned(units[0] - kByteEscape));
        else if (piece == Piece::LoneSurrogate)
            shown += QChar(QChar::ReplacementCharacter);
        else
            shown.append(reinterpret_cast<const QChar*>(units), count);
    });
    return TString(std::move(shown));
}

TString TString::Shown(bool keepLineFeeds) const
{
    const auto plain = [keepLineFeeds](char16_t u) { return !(IsControl(u) && !(keepLineFeeds && u == u'\n')); };
    if (AllCharacters(*this) && std::all_of(begin(), end(), [&](QChar c) { return plain(c.unicode()); }))
        return *this;
    QString shown;
    shown.reserve(size() + 16);
    ForEachPiece([&](Piece piece, const char16_t* units, qsizetype count) {
        // Two hex digits are enough for the control characters, as IsControl accepts nothing above
        // U+009F. U+0085 therefore shows as "\x85", just as stray byte 85 does.
        const char16_t u = units[0];
        if (piece == Piece::StrayByte)
            AppendHexByte(shown, unsigned(u - kByteEscape));
        else if (piece == Piece::LoneSurrogate)
            shown += QChar(QChar::ReplacementCharacter);
        else if (count == 2 || plain(u))
            shown.append(reinterpret_cast<const QChar*>(units), count);
        else if (u == u'\n')
            shown += u"\\n";
        else if (u == u'\r')
            shown += u"\\r";
        else if (u == u'\t')
            shown += u"\\t";
        else
            AppendHexByte(shown, u);
    });
    return TString(std::move(shown));
}
