#include "qorcore/QorvaneCmdLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
    AppOptions::Map options;
    std::vector<std::string> errors;
};

Parsed Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "qorquerycli");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    std::list<TString> errors;
    Parsed p;
    p.options = QorvaneCmdLine::ParseCmdLine(int(argv.size()), argv.data(), errors);
    for (const auto& e : errors)
        p.errors.push_back(e.toStdString());
    return p;
}

} // namespace

TEST(QorvaneCmdLine, DefinitionsBecomeOptions)
{
    const Parsed p = Parse({"-DLogLevel=debug", "-DAllDataConnections", "-DQuery=a=b", "-DLogLevel=warn", "-DEmpty="});
    EXPECT_TRUE(p.errors.empty());
    EXPECT_EQ(p.options.GetOptionValue(AppOptions::LogLevel).toStdString(), "warn"); // the later one wins
    EXPECT_TRUE(p.options.IsOptionSet(AppOptions::AllDataConnections));
    EXPECT_EQ(p.options.GetOptionValue(AppOptions::AllDataConnections).toStdString(), "");
    EXPECT_EQ(p.options.GetOptionValue(AppOptions::Query).toStdString(), "a=b"); // split at the first "="
    EXPECT_TRUE(p.options.IsOptionSet(TString(u"Empty")));
    EXPECT_EQ(p.options.GetAll().size(), 4u);
}

TEST(QorvaneCmdLine, EveryOtherArgumentIsOneError)
{
    const Parsed p = Parse({"--help", "-DGood=1", "query.sql", "-D", "-D=x", "/DKey=1", "-dKey=1", "-DApiToken=t0k"});
    const std::vector<std::string> expected = {
        "Unrecognized argument '--help': expected -DKey or -DKey=Value",
        "Unrecognized argument 'query.sql': expected -DKey or -DKey=Value",
        "Unrecognized argument '-D': expected -DKey or -DKey=Value",
        "Unrecognized argument '-D=x': expected -DKey or -DKey=Value",
        "Unrecognized argument '/DKey=1': expected -DKey or -DKey=Value",
        "Unrecognized argument '-dKey=1': expected -DKey or -DKey=Value",
    };
    EXPECT_EQ(p.errors, expected);
    // The good definitions still count.
    EXPECT_EQ(p.options.GetOptionValue(TString(u"Good")).toStdString(), "1");
    EXPECT_EQ(p.options.GetOptionValue(TString(u"ApiToken")).toStdString(), "t0k");
}

TEST(QorvaneCmdLine, SecretValuesAreMasked)
{
    const std::pair<const char*, const char*> cases[] = {
        {"-DPassword=hunter2", "-DPassword=***"},
        {"-DdbPASSWORD=x", "-DdbPASSWORD=***"},
        {"-DClientSecret=x=y", "-DClientSecret=***"},
        {"-DAccessToken=abc", "-DAccessToken=***"},
        {"-DCredentialFile=/k", "-DCredentialFile=***"},
        {"-DLogLevel=password", "-DLogLevel=password"}, // the key decides, not the value
        {"-DPassword", "-DPassword"},                    // nothing to hide
        {"plain", "plain"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(QorvaneCmdLine::MaskSecretArgument(TString(in)).toStdString(), out) << in;
}
