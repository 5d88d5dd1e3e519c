#include "ArtifactNamePattern.h"

namespace QorErrorReporting {

namespace {

// `text` with every lone surrogate replaced by U+FFFD, code unit for code unit.
QString ValidUtf16(const TString& text)
{
    QString valid = text;
    const qsizetype n = valid.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = valid.at(i);
        if (c.isHighSurrogate() && i + 1 < n && valid.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            valid[i] = QChar(QChar::ReplacementCharacter);
    }
    return valid;
}

} // namespace

NameMatch::NameMatch(const QRegularExpression& pattern, const TString& subject)
    : m_subject(subject), m_match(pattern.match(ValidUtf16(subject)))
{
}

TString NameMatch::captured(QStringView group) const
{
    const qsizetype start = m_match.capturedStart(group);
    return start < 0 ? TString() : TString(m_subject.mid(start, m_match.capturedLength(group)));
}

} // namespace QorErrorReporting
