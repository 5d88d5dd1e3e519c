#pragma once
// How the recognisers compile their name patterns. Every character of a file name is one
// that a pattern may take, line feeds and the other control characters included: a name
// is read whole, and ".+" never stops at a line end and leaves only the tail to match.

#include "qorsys/TString.h"

#include <QRegularExpression>

namespace QorErrorReporting {

inline QRegularExpression ArtifactNamePattern(const TString& pattern)
{
    return QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption);
}

} // namespace QorErrorReporting
