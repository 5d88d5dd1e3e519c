#include "qorsys/TFormat.h"

#include <gtest/gtest.h>

TEST(TFormat, PlaceholdersTable)
{
    struct Case {
        const char16_t* pattern;
        std::vector<TString> args;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"plain", {}, u"plain"},
        {u"%1 and %2", {u"a", u"b"}, u"a and b"},
        {u"%2 before %1", {u"a", u"b"}, u"b before a"},
        {u"100%% of %1", {u"x"}, u"100% of x"},
        {u"%%1 is literal", {u"x"}, u"%1 is literal"},
        {u"hs_err_%1_pid_%%p.%2.log", {u"app", u"id"}, u"hs_err_app_pid_%p.id.log"},
        {u"%1 %2 %3", {u"a"}, u"a %2 %3"},            // more placeholders than arguments
        {u"trailing %", {}, u"trailing %"},
        {u"%0 stays", {u"a"}, u"%0 stays"},
        {u"%1%1", {u"ab"}, u"abab"},
        {u"%1", {u"%2"}, u"%2"},                       // an argument is never expanded again
        {u"%10", {u"a"}, u"a0"},                       // one-digit index when ten arguments do not exist
    };
    for (const auto& c : cases)
        EXPECT_EQ(TFormatString(c.pattern).Apply(c.args), TString(c.expected)) << TString(c.pattern).toStdString();
}

TEST(TFormat, TwoDigitIndexAndNumbers)
{
    std::vector<TString> args;
    for (int i = 1; i <= 11; ++i)
        args.push_back(TString::number(i));
    EXPECT_EQ(TFormatString(u"%11|%10|%1").Apply(args), TString(u"11|10|1"));
    EXPECT_EQ(TFormat(u"argv[%1]=\"%2\"", 3, TString(u"x y")), TString(u"argv[3]=\"x y\""));
    EXPECT_EQ(TFormat(u"%1 %2", -5LL, 4000000000ULL), TString(u"-5 4000000000"));
    EXPECT_EQ(TFormat(u"%1", TStringCore(u"core")), TString(u"core"));
}

// A message's values are shown escaped: a control character or a byte that is no UTF-8 in a
// file name, a path or a service's text cannot start a line of its own or steer a terminal.
// The pattern's own line feeds stay.
TEST(TFormat, ValuesAreShownWithControlCharactersAndStrayBytesEscaped)
{
    const TString name = TString(u"wor\nker\t\x1b[2J\u0085") + QChar(char16_t(0xDCE9)) + u"\u00e9\u2028";
    EXPECT_EQ(TFormat(u"Keeping '%1':\nit is '%2'", name, TString(u"two\r\nlines")),
              TString(u"Keeping 'wor\\nker\\t\\x1b[2J\\x85\\xe9\u00e9\u2028':\nit is 'two\\r\\nlines'"));
    // Shown twice, a value does not change again.
    EXPECT_EQ(TFormat(u"%1", TFormat(u"%1", name)), TFormat(u"%1", name));
}
