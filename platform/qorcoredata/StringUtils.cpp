/*
 * Splits texts into pieces and joins them again.
 */
#include "qorcoredata/StringUtils.h"

std::vector<TString> SplitString(const TString& text, const TString& separator)
{
    std::vector<TString> pieces;
    // For an empty text, split would give one empty piece.
    if (text.isEmpty())
        return pieces;
    for (const QString& piece : text.split(separator, Qt::KeepEmptyParts))
        pieces.emplace_back(piece);
    return pieces;
}

TString JoinString(const std::vector<TString>& pieces, const TString& separator)
{
    TString joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Tests the index, not `joined`, so an empty first piece keeps its separator: "", "a" at
        // "=" gives "=a".
        if (i > 0)
            joined += separator;
        joined += pieces[i];
    }
    return joined;
}
