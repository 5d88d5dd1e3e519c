#include "qorcoredata/DateTime.h"

#include <gtest/gtest.h>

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
