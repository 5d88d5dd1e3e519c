/*
 * Writes a version as dotted text and orders two versions by their first differing part.
 */
#include "qorcoredata/VersionNumber.h"

#include <algorithm>

TString VersionNumber::ToString() const
{
    QStringList pieces;
    for (int n : m_parts)
        pieces << QString::number(n);
    return pieces.join(u'.');
}

std::strong_ordering VersionNumber::operator<=>(const VersionNumber& other) const
{
    const size_t n = std::max(m_parts.size(), other.m_parts.size());
    for (size_t i = 0; i < n; ++i) {
        // The shorter version is padded with zeros: 13.2 equals 13.2.0 and is less than 13.2.1.
        const int a = i < m_parts.size() ? m_parts[i] : 0;
        const int b = i < other.m_parts.size() ? other.m_parts[i] : 0;
        if (a != b)
            return a <=> b;
    }
    return std::strong_ordering::equal;
}
