#pragma once
// The platform's text type: UTF-16, implicitly shared. It is a QString with the
// platform's own conversions added, so every QString operation is available.

#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Bytes and texts: every narrow text (UTF-8, the local 8-bit encoding of this platform) is
// read and written without loss, so that a name the file system gave reaches the file system
// again byte for byte. A well-formed UTF-8 sequence is its character (a byte-order mark in
// front included); each byte that is no part of one is kept as a lone surrogate of its own,
// U+DC00 plus the byte (U+DC80 to U+DCFF), which no UTF-8 text reads as. Writing gives such a
// byte back, every other character as UTF-8, and any other lone surrogate as U+FFFD.
class TString : public QString {
public:
    using QString::QString;
    TString() = default;
    TString(const QString& s) : QString(s) {}
    TString(QString&& s) noexcept : QString(std::move(s)) {}
    TString(const char16_t* s) : QString(s ? QString::fromUtf16(s) : QString()) {}
    TString(const char16_t* s, qsizetype n) : QString(QString::fromUtf16(s, n)) {}
    TString(const std::u16string& s) : QString(QString::fromUtf16(s.data(), qsizetype(s.size()))) {}
    TString(const char* utf8) : QString(fromUtf8(utf8)) {}
    TString(QChar c) : QString(c) {}
    TString(QLatin1StringView s) : QString(s) {}

    // The text of narrow bytes, read without loss (see above); `n` -1 reads up to a zero byte.
    static TString fromUtf8(const char* s, qsizetype n = -1);
    static TString fromUtf8(std::string_view s) { return fromUtf8(s.data(), qsizetype(s.size())); }
    static TString fromStdString(const std::string& s) { return fromUtf8(s.data(), qsizetype(s.size())); }
    static TString fromLatin1(const char* s, qsizetype n = -1) { return QString::fromLatin1(s, n); }
    static TString fromLocal8Bit(const char* s, qsizetype n = -1) { return fromUtf8(s, n); }
    static TString fromUtf16(const char16_t* s, qsizetype n = -1) { return QString::fromUtf16(s, n); }
    static TString fromUtf32(const char32_t* s, qsizetype n = -1) { return QString::fromUcs4(s, n); }
    static TString number(long long n, int base = 10) { return QString::number(n, base); }
    static TString number(unsigned long long n, int base = 10) { return QString::number(n, base); }
    static TString number(int n, int base = 10) { return QString::number(n, base); }
    static TString number(unsigned n, int base = 10) { return QString::number(n, base); }
    static TString number(long n, int base = 10) { return QString::number(n, base); }
    static TString number(unsigned long n, int base = 10) { return QString::number(n, base); }
    static TString number(double n, char format = 'g', int precision = 6) { return QString::number(n, format, precision); }

    // The narrow bytes of the text, written without loss (see above).
    std::string toStdString() const;
    std::string toUtf8String() const { return toStdString(); }
    // The length of the well-formed UTF-8 sequence (RFC 3629: no overlong form, no surrogate,
    // nothing past U+10FFFF) that `bytes` starts with; 0 when its first byte starts none.
    static std::size_t Utf8SequenceAt(std::string_view bytes);

    // The pieces a text is made of, as the walk over it (ForEachPiece) meets them.
    enum class Piece {
        Character,     // one character: one code unit, or the two of a surrogate pair
        StrayByte,     // a byte that is no UTF-8, kept as U+DC00 plus the byte
        LoneSurrogate, // any other lone surrogate, which no byte stands for
    };
    // Calls visit(piece, units, count) for each piece of the text in order, with its code
    // units: the one walk that every conversion of a text's bytes takes.
    template <typename Visit>
    void ForEachPiece(Visit&& visit) const
    {
        const auto* units = reinterpret_cast<const char16_t*>(utf16());
        const qsizetype n = size();
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t unit = units[i];
            if (QChar::isHighSurrogate(unit) && i + 1 < n && QChar::isLowSurrogate(units[i + 1]))
                visit(Piece::Character, units + i++, 2);
            else if (unit >= kStrayByteUnits + 0x80 && unit <= kStrayByteUnits + 0xFF)
                visit(Piece::StrayByte, units + i, 1);
            else if (QChar::isSurrogate(unit))
                visit(Piece::LoneSurrogate, units + i, 1);
            else
                visit(Piece::Character, units + i, 1);
        }
    }
    // A stray byte b is kept as the code unit kStrayByteUnits + b (b from 0x80 to 0xFF).
    static constexpr char16_t kStrayByteUnits = 0xDC00;

    // The text as a message or a console line shows it: each control character (U+0000 to
    // U+001F, U+007F to U+009F) as "\n", "\r", "\t" or "\xHH", each byte that is no UTF-8
    // (U+DC80 to U+DCFF) as "\xHH", any other lone surrogate as U+FFFD, and every other
    // character as it is; line feeds stay as they are when `keepLineFeeds`. A value shown so
    // can neither start a line of its own nor steer a terminal, and showing it again changes
    // nothing.
    TString Shown(bool keepLineFeeds = false) const;
    // The text as valid Unicode for a name that leaves the program (a zip entry, what the
    // collection service is sent): each byte that is no UTF-8 shown as "\xHH", any other
    // lone surrogate as "\uHHHH", every other character as it is, except a backslash that
    // would start such an escape (one before "x" and two hex digits, "u" and four, or
    // another backslash), which is shown as "\\". Two different texts are never shown
    // alike; a name of valid UTF-8 with no such backslash shows as it is.
    TString BytesShown() const;
    // The text as valid Unicode for a line of the log: each byte that is no UTF-8 shown as
    // "\xHH" and any other lone surrogate as U+FFFD, every other character (a backslash
    // included) as it is.
    TString ValidUnicode() const;
    std::u16string toStdU16String() const { return std::u16string(reinterpret_cast<const char16_t*>(utf16()), size_t(size())); }

    // <0, 0 or >0 like strcmp, ignoring letter case.
    int CompareNoCase(const QString& other) const { return QString::compare(other, Qt::CaseInsensitive); }
    bool EqualsNoCase(const QString& other) const { return CompareNoCase(other) == 0; }

    // "\r\n" becomes "\n".
    TString dosToUnix() const;

    // Returns the next token at or after `pos` that is delimited by any of `separators`,
    // and advances `pos` past it; runs of separators give no empty tokens. An empty
    // result means the text is exhausted.
    TString tokenize(const QString& separators, qsizetype& pos) const;

    std::vector<TString> Split(QChar separator, bool skipEmpty = false) const;

    using QString::operator+=;
    TString& operator+=(const char16_t* s)
    {
        QString::operator+=(QStringView(s));
        return *this;
    }
};

// Qt has no operator+ for UTF-16 literals.
inline TString operator+(const QString& a, const char16_t* b)
{
    TString r(a);
    r.append(QStringView(b));
    return r;
}
inline TString operator+(const char16_t* a, const QString& b)
{
    TString r(a);
    r.append(b);
    return r;
}

template <>
struct std::hash<TString> {
    size_t operator()(const TString& s) const noexcept { return size_t(qHash(static_cast<const QString&>(s))); }
};

// The core form of a text, in which error-site names and literals are built. It
// converts to TString wherever a TString is wanted.
class TStringCore {
public:
    TStringCore() = default;
    TStringCore(const char16_t* s) : m_text(s ? s : u"") {}
    TStringCore(std::u16string s) : m_text(std::move(s)) {}
    explicit TStringCore(const TString& s) : m_text(s.toStdU16String()) {}

    operator TString() const { return TString(m_text); }
    const std::u16string& str() const { return m_text; }
    bool empty() const { return m_text.empty(); }
    bool operator==(const TStringCore&) const = default;

private:
    std::u16string m_text;
};
