#pragma once
// The first and the last N bytes of a text file as text, or the whole file when it
// holds at most 2 x N bytes. The encoding is detected from the file's first 512
// bytes and used for both stretches, so a tail without a byte-order mark is still
// decoded as the file is written.

#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <cstdint>

namespace QorErrorReporting {

class TextFileHeaderAndTail {
public:
    // Reads at once through the file-system facade; its exceptions pass to the
    // caller, and an encoding other than UTF-8, UTF-16, UTF-32 (little-endian) or
    // Latin-1 throws QorvaneException "Unsupported encoding.". With `dosToUnix`,
    // "\r\n" becomes "\n".
    TextFileHeaderAndTail(const TPath& path, std::uint64_t byteCount, bool dosToUnix);

    // The whole file when it was read whole.
    const TString& GetHeader() const { return m_wholeFile ? m_content : m_header; }
    const TString& GetTail() const { return m_wholeFile ? m_content : m_tail; }

private:
    bool m_wholeFile = false;
    TString m_content;
    TString m_header;
    TString m_tail;
};

} // namespace QorErrorReporting
