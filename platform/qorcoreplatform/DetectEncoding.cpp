#include "qorcoreplatform/DetectEncoding.h"

#include <QByteArrayView>
#include <QStringDecoder>

#include <cstdint>

namespace {

using Bytes = const unsigned char*;

bool StartsWith(Bytes b, std::size_t size, std::initializer_list<unsigned char> prefix)
{
    if (size < prefix.size())
        return false;
    std::size_t i = 0;
    for (unsigned char c : prefix) {
        if (b[i++] != c)
            return false;
    }
    return true;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). A
// sequence that the end of the buffer cuts short counts as valid: the buffer is
// only the start of a file.
bool IsUtf8(Bytes b, std::size_t size)
{
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        unsigned char low = 0x80, high = 0xBF; // range of the first continuation byte
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if (i + k >= size)
                return true; // cut by the end of the buffer
            const unsigned char next = b[i + k];
            if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF))
                return false;
        }
        i += extra + 1;
    }
    return true;
}

// Share of zero bytes at each position modulo `width` over the units that `body`
// bytes start; bytes past the buffer count as zero (the trimmed end of a last unit).
void ZeroShares(Bytes b, std::size_t size, std::size_t body, std::size_t width, double* shares)
{
    const std::size_t units = (body + width - 1) / width;
    for (std::size_t k = 0; k < width; ++k) {
        std::size_t zeros = 0;
        for (std::size_t u = 0; u < units; ++u) {
            const std::size_t i = u * width + k;
            zeros += (i >= size || b[i] == 0) ? 1 : 0;
        }
        shares[k] = units ? double(zeros) / double(units) : 0.0;
    }
}

} // namespace

int DetectEncoding(const char* bytes, std::size_t size)
{
    const auto b = reinterpret_cast<Bytes>(bytes);
    // UTF-32 marks first: the UTF-32 little-endian mark begins with the UTF-16 one.
    if (StartsWith(b, size, {0xFF, 0xFE, 0x00, 0x00}))
        return TextEncoding::Utf32;
    if (StartsWith(b, size, {0x00, 0x00, 0xFE, 0xFF}))
        return TextEncoding::Utf32BigEndian;
    if (StartsWith(b, size, {0xEF, 0xBB, 0xBF}))
        return TextEncoding::Utf8;
    if (StartsWith(b, size, {0xFF, 0xFE}))
        return TextEncoding::Utf16;
    if (StartsWith(b, size, {0xFE, 0xFF}))
        return TextEncoding::Utf16BigEndian;

    // Callers often pass a buffer that ends in one zero byte; zeros at the end tell nothing.
    std::size_t body = size;
    while (body > 0 && b[body - 1] == 0)
        --body;
    // ASCII text in a wide encoding: zero bytes in a fixed pattern. Judged on at
    // least two units so that one stray zero decides nothing.
    if (body >= 8) {
        double s4[4];
        ZeroShares(b, size, body, 4, s4);
        if (s4[1] > 0.9 && s4[2] > 0.95 && s4[3] > 0.95 && s4[0] < 0.1)
            return TextEncoding::Utf32;
        if (s4[0] > 0.95 && s4[1] > 0.95 && s4[2] > 0.9 && s4[3] < 0.1)
            return TextEncoding::Utf32BigEndian;
    }
    if (body >= 4) {
        double s2[2];
        ZeroShares(b, size, body, 2, s2);
        if (s2[1] > 0.9 && s2[0] < 0.1)
            return TextEncoding::Utf16;
        if (s2[0] > 0.9 && s2[1] < 0.1)
            return TextEncoding::Utf16BigEndian;
    }
    return IsUtf8(b, body) ? TextEncoding::Utf8 : TextEncoding::Latin1;
}

TString DecodeUtf16(const char* bytes, std::size_t size)
{
    QStringDecoder decoder(QStringConverter::Utf16LE);
    return TString(decoder(QByteArrayView(bytes, qsizetype(size - size % 2))));
}

TString DecodeUtf32(const char* bytes, std::size_t size)
{
    QStringDecoder decoder(QStringConverter::Utf32LE);
    return TString(decoder(QByteArrayView(bytes, qsizetype(size - size % 4))));
}
