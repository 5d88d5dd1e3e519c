#include "qorsys/TString.h"

TString TString::dosToUnix() const
{
    TString out(*this);
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return out;
}

TString TString::tokenize(const QString& separators, qsizetype& pos) const
{
    const qsizetype n = size();
    while (pos < n && separators.contains(at(pos)))
        ++pos;
    const qsizetype start = pos;
    while (pos < n && !separators.contains(at(pos)))
        ++pos;
    return mid(start, pos - start);
}

std::vector<TString> TString::Split(QChar separator, bool skipEmpty) const
{
    std::vector<TString> parts;
    for (const QString& piece : split(separator, skipEmpty ? Qt::SkipEmptyParts : Qt::KeepEmptyParts))
        parts.emplace_back(piece);
    return parts;
}
