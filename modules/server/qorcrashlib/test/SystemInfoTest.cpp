/*
 * Compares SystemInfo with what the running Linux system reports, and checks the conversion
 * between local time and UTC text. The time test switches the TZ variable and calls tzset after
 * each change, because the C library may otherwise keep the old zone.
 */
#include "DateTimeUtils.h"
#include "ScopedEnv.h"
#include "SystemInfo.h"
#include "qorsys/QorvaneException.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <ctime>
#include <sys/utsname.h>

using namespace QorErrorReporting;

TEST(SystemInfoTest, LinuxFacts)
{
    SystemInfo* info = SystemInfo::GetInstance();
    // Exactly three numbers joined by dots; a kernel suffix after them would fail the match.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(info->OSVersion()).hasMatch()) << info->OSVersion().toStdString();
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(info->OSArchitecture().toStdString(), u.machine);
    EXPECT_FALSE(info->OSName().isEmpty());
    EXPECT_FALSE(info->ProcessorName().isEmpty());
    EXPECT_FALSE(info->ComputerName().isEmpty());
    EXPECT_FALSE(info->ComputerName().contains(u'.'));
    const TUUID a = info->CreateTUUID(), b = info->CreateTUUID();
    EXPECT_FALSE(a.IsNull());
    EXPECT_NE(a, b);
}

TEST(DateTimeUtilsTest, UtcTextIsTheSameInstantInEveryTimeZone)
{
    // Declared before env and therefore destroyed after it, so tzset sees the restored variable.
    struct TzRestore {
        ~TzRestore() { ::tzset(); } // after the variable is restored
    } restore;
    qortest::ScopedEnv env;
    env.Set("TZ", "JST-9");
    ::tzset();
    // The POSIX form JST-9 means nine hours ahead of UTC, so 19:00 local is 10:00 UTC.
    const DateTime local = DateTime::FromFields(2024, 5, 1, 19, 0, 0, 0, false);
    const TString text = DateTimeUtils::FormatDateTimeAsUTC(local);
    EXPECT_EQ(text, TString(u"2024-05-01T10:00:00Z"));
    EXPECT_EQ(DateTimeUtils::GetAsUnixTime(local), 1714557600);

    env.Set("TZ", "EST5");
    ::tzset();
    // EST5 is five hours behind, so 10:00 UTC comes back as 05:00 local time. The Unix time stays
    // the same.
    const DateTime parsed = DateTimeUtils::GetDateTimeAsUTC(text);
    EXPECT_FALSE(parsed.IsUTC());
    EXPECT_EQ(parsed.Hour(), 5);
    EXPECT_EQ(DateTimeUtils::GetAsUnixTime(parsed), 1714557600);
}

TEST(DateTimeUtilsTest, OtherTextsDoNotParse)
{
    // The near misses lack the T, the final Z or both; one also carries milliseconds.
    for (const char16_t* text : {u"", u"2024-05-01 10:00:00", u"2024-05-01T10:00:00.000", u"yesterday"}) {
        try {
            DateTimeUtils::GetDateTimeAsUTC(text);
            FAIL() << TString(text).toStdString();
        } catch (const QorvaneException& e) {
            EXPECT_EQ(e.GetMessage(), TString(u"Failed to parse datetime for text: '" + TString(text) + u"'"));
        }
    }
}
