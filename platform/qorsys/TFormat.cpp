/*
 * Expands a pattern in one left-to-right scan, so text copied from an argument is not looked at
 * again for placeholders.
 */
#include "qorsys/TFormat.h"

TString TFormatString::Apply(const std::vector<TString>& args) const
{
    const QString& p = m_pattern;
    const qsizetype n = p.size();
    QString out;
    out.reserve(n + 16 * qsizetype(args.size()));
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = p.at(i);
        if (c != u'%' || i + 1 >= n) {
            out.append(c);
            continue;
        }
        const QChar next = p.at(i + 1);
        if (next == u'%') {
            out.append(u'%');
            ++i;
            continue;
        }
        if (!next.isDigit() || next == u'0') {
            out.append(c);
            continue;
        }
        // One or two digits; a two-digit index is used only when such an argument exists.
        int index = next.digitValue();
        qsizetype used = 1;
        if (i + 2 < n && p.at(i + 2).isDigit()) {
            const int two = index * 10 + p.at(i + 2).digitValue();
            if (two <= int(args.size())) {
                index = two;
                used = 2;
            }
        }
        if (index <= int(args.size())) {
            out.append(args[size_t(index - 1)]);
            // Skips the digits used; the loop's own step covers the rest. With one argument, "%10"
            // tries 10, finds 10 > 1, takes argument 1 and leaves "0" to be copied as text.
            i += used;
        } else {
            out.append(c);
        }
    }
    return TString(std::move(out));
}
