/*
 * Wraps QDateTime, so a value holds an instant together with a local or UTC reading of it.
 * Ordering and Unix time work on the instant alone. Patterns looked up by number feed Format and
 * ParseDateTime, which turn values into text and back.
 */
#include "qorcoredata/DateTime.h"

#include <QTimeZone>

TString LookupDateTimeParsingFormatString(int pattern)
{
    switch (pattern) {
    case UtcIsoSeconds: return u"yyyy-MM-dd'T'HH:mm:ss'Z'";
    // Shares the default branch, so an unlisted number such as 7 also yields the millisecond
    // pattern.
    case LocalIsoWithMilliseconds:
    default: return u"yyyy-MM-dd'T'HH:mm:ss.zzz";
    }
}

std::vector<TString> LookupDateTimeParsingPattern(int pattern)
{
    return {LookupDateTimeParsingFormatString(pattern)};
}

DateTime DateTime::GetLocalTime()
{
    return DateTime(QDateTime::currentDateTime());
}

DateTime DateTime::GetUTCTime()
{
    return DateTime(QDateTime::currentDateTimeUtc());
}

DateTime DateTime::FromUnixTime(std::int64_t seconds, bool utc)
{
    QDateTime dt = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    return DateTime(utc ? dt : dt.toLocalTime());
}

DateTime DateTime::FromFields(int year, int month, int day, int hour, int minute, int second, int millisecond, bool utc)
{
    // A date that does not exist, such as 30 February, gives a DateTime that is not valid.
    return DateTime(QDateTime(QDate(year, month, day), QTime(hour, minute, second, millisecond), utc ? Qt::UTC : Qt::LocalTime));
}

DateTime DateTime::FromQDateTime(const QDateTime& dt)
{
    return DateTime(dt);
}

DateTime DateTime::LocalFromUTC() const
{
    if (!IsValid())
        return *this;
    QDateTime utc = m_dt;
    // Relabels the clock reading as UTC without shifting it, so 10:00 marked as local still counts
    // as 10:00 UTC and becomes 12:00 in a UTC+2 zone.
    utc.setTimeSpec(Qt::UTC);
    return DateTime(utc.toLocalTime());
}

DateTime DateTime::UTCFromLocal() const
{
    if (!IsValid())
        return *this;
    return DateTime(m_dt.toUTC());
}

std::int64_t DateTime::GetAsUnixTime(bool inSeconds, bool) const
{
    return inSeconds ? m_dt.toSecsSinceEpoch() : m_dt.toMSecsSinceEpoch();
}

TString DateTime::Format(const TString& pattern) const
{
    return TString(m_dt.toString(pattern));
}

bool DateTime::ParseDateTime(const TString& text, const std::vector<TString>& patterns, DateTime& out, bool asUtc)
{
    // Order matters, since the first fitting pattern wins. For UTC, "10:00:00Z" is read as
    // "10:00:00Z UTC", the added "t" matching the zone name.
    for (const TString& pattern : patterns) {
        // A UTC text is read as UTC from the start: read as local time first, a text
        // inside the local zone's spring-forward hour would name no time at all.
        const QDateTime dt = asUtc ? QDateTime::fromString(text + u" UTC", pattern + u" t")
                                   : QDateTime::fromString(text, pattern);
        if (!dt.isValid())
            continue;
        out = DateTime(dt);
        return true;
    }
    return false;
}

std::strong_ordering DateTime::operator<=>(const DateTime& o) const
{
    return m_dt.toMSecsSinceEpoch() <=> o.m_dt.toMSecsSinceEpoch();
}
