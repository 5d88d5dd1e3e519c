/*
 * Converts local times to UTC text and Unix seconds and back; writer and reader look up their
 * format and pattern under the same key, UtcIsoSeconds, so a change to one must suit the other.
 */
#include "DateTimeUtils.h"

#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

namespace DateTimeUtils {

std::int64_t GetAsUnixTime(const DateTime& dateTime)
{
    return dateTime.GetAsUnixTime(true, false);
}

TString FormatDateTimeAsUTC(const DateTime& local)
{
    return local.UTCFromLocal().Format(LookupDateTimeParsingFormatString(UtcIsoSeconds));
}

DateTime GetDateTimeAsUTC(const TString& text)
{
    DateTime utc;
    if (!DateTime::ParseDateTime(text, LookupDateTimeParsingPattern(UtcIsoSeconds), utc, true))
        throw QorvaneException(TFormat(u"Failed to parse datetime for text: '%1'", text));
    return utc.LocalFromUTC();
}

} // namespace DateTimeUtils
