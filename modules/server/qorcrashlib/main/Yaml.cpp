/*
 * Reads configuration text line by line into a hash of trimmed strings.
 */
#include "Yaml.h"

namespace QorErrorReporting::Yaml {

Hash YamlToHash(const TString& text)
{
    Hash hash;
    for (const QString& line : text.split(u'\n')) {
        if (line.startsWith(u"---") || line.startsWith(u'#'))
            continue;
        const QStringList parts = line.split(QStringLiteral(": "));
        // "a: b: c" gives three parts, so the whole line is dropped.
        if (parts.size() != 2)
            continue;
        hash[TString(parts[0].trimmed())] = TString(parts[1].trimmed());
    }
    return hash;
}

} // namespace QorErrorReporting::Yaml
