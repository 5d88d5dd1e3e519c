#pragma once
// How the recognisers compile their name patterns and match names. Every character of a
// file name is one that a pattern may take, line feeds and the other control characters
// included: a name is read whole, and ".+" never stops at a line end and leaves only the
// tail to match. A name's bytes that are no UTF-8 (kept in its text as lone surrogates, see
// TString) are characters of the name too.

#include "qorsys/TString.h"

#include <QRegularExpression>

namespace QorErrorReporting {

inline QRegularExpression ArtifactNamePattern(const TString& pattern)
{
    return QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption);
}

// One match of a pattern against a name or path (a search from its start). The pattern sees
// each lone surrogate as U+FFFD, one code unit for one (it matches no valid UTF-16 otherwise),
// and what a group took is read from the name itself, by position, bytes included.
class NameMatch {
public:
    NameMatch(const QRegularExpression& pattern, const TString& subject);

    bool hasMatch() const { return m_match.hasMatch(); }
    // The text of the named group as the name holds it; empty when it took nothing.
    TString captured(QStringView group) const;

private:
    TString m_subject;
    QRegularExpressionMatch m_match;
};

} // namespace QorErrorReporting
