#pragma once
// A date and time, either local or UTC, to the millisecond.

#include "qorsys/TString.h"

#include <QDateTime>

#include <compare>
#include <cstdint>
#include <vector>

// The platform's standard patterns that the programs name by number.
enum StandardDateTimePattern : int {
    // Local time with milliseconds: 2024-05-01T10:00:00.000
    LocalIsoWithMilliseconds = 25,
    // UTC to the second: 2024-05-01T10:00:00Z
    UtcIsoSeconds = 26,
};

// The format text of a standard pattern, in the notation DateTime::Format takes.
TString LookupDateTimeParsingFormatString(int pattern);
// The patterns that parse a standard pattern's text.
std::vector<TString> LookupDateTimeParsingPattern(int pattern);

class DateTime {
public:
    DateTime() = default; // not valid

    static DateTime GetLocalTime();
    static DateTime GetUTCTime();
    static DateTime FromUnixTime(std::int64_t seconds, bool utc);
    static DateTime FromFields(int year, int month, int day, int hour, int minute, int second, int millisecond, bool utc);
    static DateTime FromQDateTime(const QDateTime& dt);

    DateTime LocalFromUTC() const;
    DateTime UTCFromLocal() const;

    // Seconds (or milliseconds) since 1970-01-01 UTC.
    std::int64_t GetAsUnixTime(bool inSeconds = true, bool = false) const;

    // Formats with Qt's date-time notation ("yyyy-MM-dd'T'HH:mm:ss.zzz").
    TString Format(const TString& pattern) const;
    // Parses `text` with the first of `patterns` that fits; the result is UTC when
    // `asUtc` is set, local otherwise. False (and `out` unchanged) when none fits.
    static bool ParseDateTime(const TString& text, const std::vector<TString>& patterns, DateTime& out, bool asUtc = false);

    bool IsValid() const { return m_dt.isValid(); }
    bool IsUTC() const { return m_dt.timeSpec() == Qt::UTC; }
    int Year() const { return m_dt.date().year(); }
    int Month() const { return m_dt.date().month(); }
    int Day() const { return m_dt.date().day(); }
    int Hour() const { return m_dt.time().hour(); }
    int Minute() const { return m_dt.time().minute(); }
    int Second() const { return m_dt.time().second(); }
    int Millisecond() const { return m_dt.time().msec(); }
    const QDateTime& ToQDateTime() const { return m_dt; }

    bool operator==(const DateTime& o) const { return m_dt == o.m_dt; }
    std::strong_ordering operator<=>(const DateTime& o) const;

private:
    explicit DateTime(QDateTime dt) : m_dt(std::move(dt)) {}
    QDateTime m_dt;
};
