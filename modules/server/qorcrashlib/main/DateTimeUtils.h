#pragma once
// The UTC time texts of the crash reporter's records, and Unix seconds.

#include "qorcoredata/DateTime.h"
#include "qorsys/TString.h"

#include <cstdint>

namespace DateTimeUtils {

// Seconds since 1970-01-01 UTC.
std::int64_t GetAsUnixTime(const DateTime& dateTime);
// The local time as UTC text to the second ("2024-05-01T10:00:00Z"), the form
// GetDateTimeAsUTC reads.
TString FormatDateTimeAsUTC(const DateTime& local);
// The local time of a text that FormatDateTimeAsUTC wrote; throws QorvaneException
// "Failed to parse datetime for text: '...'" for any other text.
DateTime GetDateTimeAsUTC(const TString& text);

} // namespace DateTimeUtils
