#include "qorcoredata/DateTime.h"
#include "testsupport/ScopedEnv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

TEST(DateTime, UtcTextRoundTripsToTheSecond)
{
    const DateTime local = DateTime::FromFields(2024, 5, 1, 10, 0, 7, 250, false);
    const TString text = local.UTCFromLocal().Format(LookupDateTimeParsingFormatString(UtcIsoSeconds));
    EXPECT_TRUE(text.endsWith(u'Z'));
    EXPECT_EQ(text.size(), 20);
    DateTime parsed;
    ASSERT_TRUE(DateTime::ParseDateTime(text, LookupDateTimeParsingPattern(UtcIsoSeconds), parsed, true));
    EXPECT_TRUE(parsed.IsUTC());
    EXPECT_EQ(parsed.GetAsUnixTime(), local.GetAsUnixTime());
    EXPECT_EQ(parsed.LocalFromUTC().Second(), 7);

    DateTime untouched = local;
    EXPECT_FALSE(DateTime::ParseDateTime(u"2024-05-01 10:00", LookupDateTimeParsingPattern(UtcIsoSeconds), untouched, true));
    EXPECT_EQ(untouched, local);
}

TEST(DateTime, LocalPatternAndUnixSeconds)
{
    const DateTime t = DateTime::FromFields(2024, 5, 1, 10, 0, 0, 0, false);
    EXPECT_EQ(t.Format(LookupDateTimeParsingFormatString(LocalIsoWithMilliseconds)), TString(u"2024-05-01T10:00:00.000"));
    EXPECT_EQ(DateTime::FromUnixTime(0, true).Format(LookupDateTimeParsingFormatString(UtcIsoSeconds)), TString(u"1970-01-01T00:00:00Z"));
    EXPECT_EQ(DateTime::FromUnixTime(1714557600, false).GetAsUnixTime(), 1714557600);
}

// A UTC text is read as UTC also when its fields name a local time that does not exist
// (spring forward) or exists twice (fall back) in the process's zone. The zone is given by
// its rule, so that it holds without a zone database; a zone that fell back to UTC would
// let a parse that reads the fields as local time pass.
TEST(DateTime, UtcTextInsideTheLocalDaylightSavingChangesParses)
{
    struct TzRestore {
        ~TzRestore() { ::tzset(); } // after the variable is restored
    } restore;
    qortest::ScopedEnv env;
    env.Set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
    ASSERT_EQ(DateTime::FromUnixTime(1704103200, false).Hour(), 11) << "2024-01-01T10:00:00Z in winter time";
    ASSERT_EQ(DateTime::FromUnixTime(1719828000, false).Hour(), 12) << "2024-07-01T10:00:00Z in summer time";

    struct Case {
        const char16_t* text;
        std::int64_t unixSeconds;
    };
    for (const Case c : {Case{u"2024-03-31T02:30:00Z", 1711852200}, Case{u"2024-10-27T02:30:00Z", 1729996200},
                         Case{u"2024-10-27T00:30:00Z", 1729989000}}) {
        DateTime parsed;
        ASSERT_TRUE(DateTime::ParseDateTime(c.text, LookupDateTimeParsingPattern(UtcIsoSeconds), parsed, true))
            << TString(c.text).toStdString();
        EXPECT_TRUE(parsed.IsUTC());
        EXPECT_EQ(parsed.GetAsUnixTime(), c.unixSeconds);
        EXPECT_EQ(parsed.LocalFromUTC().UTCFromLocal().Format(LookupDateTimeParsingFormatString(UtcIsoSeconds)),
                  TString(c.text));
    }
}
