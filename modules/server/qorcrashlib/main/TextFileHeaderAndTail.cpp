#include "TextFileHeaderAndTail.h"

#include "Filesystem.h"
#include "qorcoreplatform/DetectEncoding.h"
#include "qorsys/QorvaneException.h"

#include <vector>

namespace QorErrorReporting {

namespace {

constexpr std::uint64_t kEncodingProbeBytes = 512;

// `count` bytes from `offset` as text, decoded in the encoding of the file's beginning.
TString ReadChars(const TPath& path, std::uint64_t offset, std::uint64_t count, bool dosToUnix)
{
    Filesystem* fs = Filesystem::GetInstance();
    const std::vector<char> bytes = fs->ReadFile(path, count, offset);
    const std::size_t size = bytes.empty() ? 0 : bytes.size() - 1; // without the closing zero byte
    const std::vector<char> probe = fs->ReadFile(path, kEncodingProbeBytes, 0);

    TString text;
    switch (DetectEncoding(probe.data(), probe.size())) {
    case TextEncoding::Utf8:
        // Content, not a name: bytes that are no UTF-8 (a sequence the window cuts in two)
        // are replaced, so that the log's patterns still read the rest.
        text = QString::fromUtf8(bytes.data(), qsizetype(size));
        break;
    case TextEncoding::Utf16:
        text = DecodeUtf16(bytes.data(), size);
        break;
    case TextEncoding::Utf32:
        text = DecodeUtf32(bytes.data(), size);
        break;
    case TextEncoding::Latin1:
        text = TString::fromLatin1(bytes.data(), qsizetype(size));
        break;
    default:
        throw QorvaneException(u"Unsupported encoding.");
    }
    return dosToUnix ? text.dosToUnix() : text;
}

} // namespace

TextFileHeaderAndTail::TextFileHeaderAndTail(const TPath& path, std::uint64_t byteCount, bool dosToUnix)
{
    const std::uint64_t size = Filesystem::GetInstance()->FileSize(path);
    if (size <= 2 * byteCount) {
        m_wholeFile = true;
        m_content = ReadChars(path, 0, size, dosToUnix);
    } else {
        m_header = ReadChars(path, 0, byteCount, dosToUnix);
        m_tail = ReadChars(path, size - byteCount, byteCount, dosToUnix);
    }
}

} // namespace QorErrorReporting
