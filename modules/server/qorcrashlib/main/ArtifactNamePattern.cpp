#include "ArtifactNamePattern.h"

namespace QorErrorReporting {

namespace {

// `text` with every stray byte and lone surrogate replaced by U+FFFD, code unit for code
// unit, so that a match's positions are those of the text.
QString ValidUtf16(const TString& text)
{
    QString valid;
    valid.reserve(text.size());
    text.ForEachPiece([&valid](TString::Piece piece, const char16_t* units, qsizetype count) {
        if (piece == TString::Piece::Character)
            valid.append(reinterpret_cast<const QChar*>(units), count);
        else
            valid += QChar(QChar::ReplacementCharacter);
    });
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
