#include "qorsys/TString.h"

#include <algorithm>

TString TString::dosToUnix() const
{
    TString out(*this);
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return out;
}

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

std::vector<TString> TString::Split(QChar separator, bool skipEmpty) const
{
    std::vector<TString> parts;
    for (const QString& piece : split(separator, skipEmpty ? Qt::SkipEmptyParts : Qt::KeepEmptyParts))
        parts.emplace_back(piece);
    return parts;
}

namespace {

// A byte that is no part of a UTF-8 sequence is kept as U+DC00 plus the byte.
constexpr char16_t kByteEscape = 0xDC00;

bool IsEscapedByte(char16_t unit)
{
    return unit >= kByteEscape + 0x80 && unit <= kByteEscape + 0xFF;
}

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The code point of the well-formed sequence of `length` bytes at `p`.
char32_t DecodeSequence(const unsigned char* p, std::size_t length)
{
    switch (length) {
    case 1: return p[0];
    case 2: return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    case 3: return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    default: return char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    }
}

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
    out.reserve(qsizetype(bytes.size()));
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = Utf8SequenceAt(bytes.substr(i));
        if (length == 0) {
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
    const qsizetype n = size();
    const char16_t* units = reinterpret_cast<const char16_t*>(utf16());
    if (std::none_of(units, units + n, [](char16_t u) { return QChar::isSurrogate(u); }))
        return QString::toStdString();
    std::string out;
    out.reserve(std::size_t(n) * 3);
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t unit = units[i];
        if (QChar::isHighSurrogate(unit) && i + 1 < n && QChar::isLowSurrogate(units[i + 1])) {
            AppendUtf8(out, QChar::surrogateToUcs4(unit, units[i + 1]));
            ++i;
        } else if (IsEscapedByte(unit)) {
            out += char(unit - kByteEscape);
        } else {
            AppendUtf8(out, QChar::isSurrogate(unit) ? char32_t(QChar::ReplacementCharacter) : char32_t(unit));
        }
    }
    return out;
}

TString TString::BytesShown() const
{
    if (std::none_of(begin(), end(), [](QChar c) { return c.isSurrogate(); }))
        return *this;
    QString shown;
    const qsizetype n = size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = at(i);
        if (c.isHighSurrogate() && i + 1 < n && at(i + 1).isLowSurrogate()) {
            shown += c;
            shown += at(++i);
        } else if (c.isSurrogate()) {
            shown += TString(c).Shown();
        } else {
            shown += c;
        }
    }
    return TString(std::move(shown));
}

TString TString::Shown(bool keepLineFeeds) const
{
    const auto plain = [keepLineFeeds](QChar c) {
        const char16_t u = c.unicode();
        return !(IsControl(u) && !(keepLineFeeds && u == u'\n')) && !QChar::isSurrogate(u);
    };
    if (std::all_of(begin(), end(), plain))
        return *this;
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    const auto hex = [](QString& to, unsigned value) {
        to += u"\\x";
        to += QChar(kHex[value >> 4]);
        to += QChar(kHex[value & 0xf]);
    };
    QString shown;
    shown.reserve(size() + 16);
    const qsizetype n = size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = at(i);
        const char16_t u = c.unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && at(i + 1).isLowSurrogate()) {
            shown += c;
            shown += at(++i);
        } else if (IsEscapedByte(u)) {
            hex(shown, unsigned(u - kByteEscape));
        } else if (QChar::isSurrogate(u)) {
            shown += QChar(QChar::ReplacementCharacter);
        } else if (plain(c)) {
            shown += c;
        } else if (u == u'\n') {
            shown += u"\\n";
        } else if (u == u'\r') {
            shown += u"\\r";
        } else if (u == u'\t') {
            shown += u"\\t";
        } else {
            hex(shown, u);
        }
    }
    return TString(std::move(shown));
}
