/*
 * Finds a run of 32 word characters and rewrites it in the braced form that TUUID is built from.
 */
#include "TUUIDUtils.h"

#include "qorsys/TFormat.h"

#include <QRegularExpression>

namespace TUUIDUtils {

TUUID TuuidFromString(const TString& text)
{
    static const QRegularExpression s_uuidDigits(TString(uR"((\w{8})(\w{4})(\w{4})(\w{4})(\w{12}))"));
    const QRegularExpressionMatch match = s_uuidDigits.match(text);
    if (!match.hasMatch())
        return TUUID();
    // For example, 0123456789abcdef0123456789abcdef becomes
    // {01234567-89ab-cdef-0123-456789abcdef}.
    return TUUID(TFormatVerbatim(u"{%1-%2-%3-%4-%5}", match.captured(1), match.captured(2), match.captured(3),
                         match.captured(4), match.captured(5)));
}

} // namespace TUUIDUtils
