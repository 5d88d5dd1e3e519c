/*
 * Creates, parses and prints UUIDs held as 16 bytes in the order of their text. TryParse and
 * ToString both put the high half of a byte first, so either printed form parses back to the same
 * value.
 */
#include "qorcoreplatform/TUUID.h"

#include <fcntl.h>
#include <sys/random.h>

#include <stdexcept>

TUUID::TUUID(const TString& text)
{
    // The result can be ignored: m_bytes starts zeroed, and TryParse writes to its target only on
    // success.
    TryParse(text, *this);
}

TUUID TUUID::CreateUUID()
{
    Bytes b;
    size_t got = 0;
    while (got < b.size()) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from the bytes already filled.
        const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("getrandom failed");
        }
        got += size_t(n);
    }
    // Sets version 4 in the high half of byte 6 and the variant in the top two bits of byte 8:
    // 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
    return TUUID(b);
}

bool TUUID::TryParse(const TString& text, TUUID& out)
{
    QString s = text.trimmed();
    // Braces are removed only as a pair; a lone one leaves a length that is refused below.
    if (s.startsWith(u'{') && s.endsWith(u'}'))
        s = s.mid(1, s.size() - 2);
    const bool hyphenated = s.size() == 36;
    if (!hyphenated && s.size() != 32)
        return false;
    Bytes b{};
    int nibble = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != u'-')
                return false;
            continue;
        }
        int v;
        if (c >= u'0' && c <= u'9')
            v = c.unicode() - u'0';
        else if (c >= u'a' && c <= u'f')
            v = c.unicode() - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            v = c.unicode() - u'A' + 10;
        else
            return false;
        // Even digits fill the high half and odd ones the low: "4f" gives 0x40, then 0x4F. Both
        // accepted lengths leave 32 digits, so the index stays below 16.
        b[size_t(nibble / 2)] = std::uint8_t(b[size_t(nibble / 2)] | (nibble % 2 ? v : v << 4));
        ++nibble;
    }
    out = TUUID(b);
    return true;
}

TString TUUID::ToString(int formatOption) const
{
    static constexpr char16_t hex[] = u"0123456789abcdef";
    QString s;
    s.reserve(36);
    for (size_t i = 0; i < m_bytes.size(); ++i) {
        if (formatOption != TUUIDFormatCompact && (i == 4 || i == 6 || i == 8 || i == 10))
            s += u'-';
        s += QChar(hex[m_bytes[i] >> 4]);
        s += QChar(hex[m_bytes[i] & 0x0F]);
    }
    return TString(s);
}

bool TUUID::IsNull() const
{
    for (auto b : m_bytes) {
        if (b)
            return false;
    }
    return true;
}
