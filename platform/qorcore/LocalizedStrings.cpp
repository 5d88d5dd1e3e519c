/*
 * Finds a pattern by linear search in a fixed table, with a fallback built from the id.
 */
#include "qorcore/LocalizedStrings.h"

#include <iterator>

namespace {

struct Pattern {
    StringId id;
    const char16_t* text;
};

// English is the only language of these tools.
constexpr Pattern kPatterns[] = {
    {0x604D4C87, u"Connections of the class '%1' are not enabled on this installation."},
};

} // namespace

TFormatString LookupTFmtStr(StringId id)
{
    for (const Pattern& p : kPatterns) {
        if (p.id == id)
            return TFormatString(p.text);
    }
    // Padded to eight digits: id 0x2A gives "Message 0x0000002A".
    return TFormatString(TString(u"Message 0x") + TString::number(id, 16).toUpper().rightJustified(8, u'0'));
}
