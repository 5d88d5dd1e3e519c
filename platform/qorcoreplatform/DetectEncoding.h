#pragma once
// Text-file encodings: detection from a file's first bytes, and decoders for
// stretches of a file whose encoding is already known (a tail has no byte-order mark).

#include "qorsys/TString.h"

#include <cstddef>

namespace TextEncoding {

// What DetectEncoding answers. Callers may rely on the values 1 to 4; the
// big-endian forms are told apart so that no caller decodes them as little-endian.
enum Encoding : int {
    Unknown = 0,
    Utf8 = 1,
    Utf16 = 2, // little-endian
    Utf32 = 3, // little-endian
    Latin1 = 4,
    Utf16BigEndian = 5,
    Utf32BigEndian = 6,
};

} // namespace TextEncoding

// The encoding of a text file from its first bytes. A byte-order mark decides when
// there is one. Without one: zero bytes in the pattern of ASCII text in UTF-32 or
// UTF-16 give those; otherwise valid UTF-8 (a sequence cut by the end of the buffer
// and trailing zero bytes allowed) gives UTF-8, anything else Latin-1. An empty
// buffer is UTF-8.
int DetectEncoding(const char* bytes, std::size_t size);

// Decoders of little-endian stretches in the platform's byte order. Only whole code
// units are decoded: trailing bytes of a cut unit are dropped. A byte-order mark at
// the start is dropped. Invalid sequences become U+FFFD.
TString DecodeUtf16(const char* bytes, std::size_t size);
TString DecodeUtf32(const char* bytes, std::size_t size);
