/*
 * Feeds whole command lines to the options parser and checks the records it fills or the error it
 * throws. CommandLine owns the words and builds the argument array, and small helpers turn a
 * failed parse or a missing record into text that can be compared. The tests go through the modern
 * commands first, then the legacy form without --command, and last the error and help texts. A
 * recurring point is which records exist after a parse, since a getter for an absent one throws.
 */
#include "OptionsParser.h"
#include "testsupport/Bounded.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace QorErrorReporting;

namespace {

// Keeps the argument texts alive as long as the parser, which keeps argv[0].
struct CommandLine {
    // Callers pass only the options; the program name is put in front, as the system would do for
    // a real start.
    explicit CommandLine(std::vector<std::string> args) : words(std::move(args))
    {
        words.insert(words.begin(), "./qorcrashreporter");
        // The pointers are taken only after the insert, which moves the strings. A short string
        // keeps its characters inside the object, so pointers taken earlier would be left
        // dangling.
        for (const auto& w : words)
            argv.push_back(w.c_str());
    }
    // Unlike the array given to main, this one has no closing null pointer, so the count is what
    // bounds it.
    OptionsParser Parse() const { return OptionsParser(int(argv.size()), argv.data()); }

    // argv points into these strings, so they must not change after construction, and a copy of
    // the object would still point at the texts of the first one.
    std::vector<std::string> words;
    std::vector<const char*> argv;
};

// The temporary command line lives until the end of the full statement, so its texts outlast the
// parser made from them. "(parsed)" stands for a parse that raised no error.
std::string ParseError(const std::vector<std::string>& args)
{
    try {
        CommandLine(args).Parse();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(parsed)";
}

// An empty command line is a request for help, so this parse succeeds. The result is built before
// the parser and the texts it points to are destroyed.
std::string HelpText()
{
    return CommandLine({}).Parse().HelpMessage();
}

// T cannot be deduced from a lambda, so callers name it. Their lambdas also spell out the
// reference return type; without it they would return a copy, and the reference would refer to a
// dead temporary.
template <typename T>
std::string GetterError(const std::function<const T&()>& getter)
{
    try {
        getter();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(record exists)";
}

} // namespace

TEST(OptionsParserTest, HelpAndVersionWinOverEverythingElse)
{
    // The first entry is the empty command line. The last two show the precedence: help hides the
    // unknown command "bogus" and also wins over --version.
    const std::vector<std::vector<std::string>> help = {{}, {"--help"}, {"-H"}, {"--help", "--command", "bogus"},
                                                        {"--version", "--help"}};
    for (const auto& args : help) {
        CommandLine line(args);
        const OptionsParser parser = line.Parse();
        EXPECT_EQ(parser.GetCommandOptions().command, CommandType::Help) << args.size();
        // Help leaves the other records unmade, so asking for one throws instead of giving
        // defaults.
        EXPECT_THROW(parser.GetDesktopOptions(), std::runtime_error);
    }
    CommandLine version({"--version", "--command", "bogus", "--source", "moon"});
    // Neither the unknown command nor the unknown source is reported once --version is present.
    EXPECT_EQ(version.Parse().GetCommandOptions().command, CommandType::Version);
}

TEST(OptionsParserTest, SendCrashes)
{
    // The odd spellings are deliberate input: command and source names match in any case, and "T"
    // and "TRUE" both have to come out as "true" further down, while free text such as "Cloud"
    // keeps its case.
    CommandLine line({"--command", "SEND-CRASHES", "--source", "Server", "--config-file", "conf/c.yml", "-R", "30",
                      "--enable-features", "a,b", "--disable-features", "c", "--crashdumps-dir", "/dumps",
                      "--crashdumps-temp-dir", "/tmp/d", "--client-issue-id", "I-1", "--client-product-build", "2024.1",
                      "--client-product-type", "server", "--client-channel", "beta", "--system-os", "Linux",
                      "--system-os-version", "6.1", "--system-os-arch", "x86_64", "--client-product-beta", "T",
                      "--delete-completed-dumps", "TRUE", "--product-edition", "Cloud", "--crash-dump-directories",
                      "[/x, /y]"});
    const OptionsParser parser = line.Parse();
    const CommandOptions& options = parser.GetCommandOptions();
    EXPECT_EQ(options.command, CommandType::SendCrashes);
    EXPECT_EQ(options.source, SourceType::Server);
    EXPECT_EQ(options.configFile, TPath(u"conf/c.yml"));
    EXPECT_EQ(options.rotateLogIntervalSeconds, 30);
    EXPECT_EQ(options.featuresToEnable, TString(u"a,b"));
    EXPECT_EQ(options.featuresToDisable, TString(u"c"));
    EXPECT_EQ(options.crashDumpsDir, TString(u"/dumps"));
    EXPECT_EQ(options.crashDumpsTempDir, TString(u"/tmp/d"));
    // True here, where --no-full-dumps is absent; the desktop test below passes that flag and
    // reads false.
    EXPECT_TRUE(parser.GetSendCrashesOptions());
    // send-crashes makes a desktop record even for a server source; its path is just empty,
    // whereas send-logs makes no such record.
    EXPECT_TRUE(parser.GetDesktopOptions().repositoryPath.IsEmpty());

    // The expected record is filled by hand and compared as a whole, so a value that lands in the
    // wrong field is noticed too.
    MetadataOptions metadata;
    metadata.clientIssueId = u"I-1";
    metadata.clientProductBuild = u"2024.1";
    metadata.clientProductType = u"server";
    metadata.clientChannel = u"beta";
    metadata.systemOs = u"Linux";
    metadata.systemOsVersion = u"6.1";
    metadata.systemOsArchitecture = u"x86_64";
    metadata.clientProductBeta = u"true";
    EXPECT_EQ(parser.GetMetadataOptions(), metadata);
    ConfigOverrideOptions overrides;
    overrides.deleteCompletedDumps = u"true";
    overrides.productEdition = u"Cloud";
    // The directory list is passed on as typed, brackets and space included; the parser does not
    // split it.
    overrides.crashDumpDirectories = u"[/x, /y]";
    EXPECT_EQ(parser.GetConfigOverrideOptions(), overrides);

    // A record that belongs to another command is absent, and its getter says so by name.
    EXPECT_EQ(GetterError<SendLogsOptions>([&]() -> const SendLogsOptions& { return parser.GetSendLogsOptions(); }),
              "SendLogs options were not specified by user.");
    EXPECT_EQ(GetterError<SimulateCrashOptions>([&]() -> const SimulateCrashOptions& { return parser.GetSimulateCrashOptions(); }),
              "SimulateCrash options were not specified by user.");
}

TEST(OptionsParserTest, SendCrashesForADesktop)
{
    // The last two words belong to no option and must not make the parse fail.
    CommandLine line({"--command", "send-crashes", "--source", "desktop", "--no-full-dumps", "--repository-path", "/repo",
                      "--repository-language", "de", "loose", "words"});
    const OptionsParser parser = line.Parse();
    EXPECT_EQ(parser.GetCommandOptions().source, SourceType::Desktop);
    EXPECT_FALSE(parser.GetSendCrashesOptions());
    EXPECT_EQ(parser.GetDesktopOptions().repositoryPath, TPath(u"/repo"));
    EXPECT_EQ(parser.GetDesktopOptions().repositoryLanguage, TString(u"de"));
}

TEST(OptionsParserTest, SendLogs)
{
    // Pairs the options after "--command send-logs" with the log type they must give. The first
    // case names no type and gets Application; the second uses the --name=value form. A support
    // case number, or a pod id with a domain name, is enough without an e-mail address.
    struct Case {
        std::vector<std::string> args;
        LogsType type;
    } const cases[] = {
        {{"--zipped-logs-file", "l.zip", "--email", "a@b.co"}, LogsType::Application},
        {{"--zipped-logs-file=l.zip", "--type", "healthcheck", "--support-case-number", "42"}, LogsType::HealthCheck},
        {{"--type", "upgrade", "--zipped-logs-file", "l.zip", "--pod-id", "617F3C92-265F-11EC-B286-6C0B84AAADED",
          "--domain-name", "corp.example"},
         LogsType::Upgrade},
        {{"--zipped-logs-file", "l.zip", "--type", "DEPLOYMENTREVIEW", "--email", "x@y.io"}, LogsType::DeploymentReview},
        {{"--zipped-logs-file", "l.zip", "--type", "reprologs", "--email", "x@y.io"}, LogsType::ReproLogs},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--command", "send-logs"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Declared before the parser and so destroyed after it, which keeps the argument texts
        // valid while the parser is in use.
        CommandLine line(args);
        const OptionsParser parser = line.Parse();
        EXPECT_EQ(parser.GetCommandOptions().command, CommandType::SendLogs);
        EXPECT_EQ(parser.GetSendLogsOptions().logsType, c.type);
        EXPECT_EQ(parser.GetSendLogsOptions().zippedLogsFile, TPath(u"l.zip"));
        // No desktop record is made for send-logs.
        EXPECT_EQ(GetterError<DesktopOptions>([&]() -> const DesktopOptions& { return parser.GetDesktopOptions(); }),
                  "Desktop options were not specified by user.");
    }
    // The same pod id as in the table, but without dashes and in lower case: both spellings are
    // accepted, and the compact format gives back these 32 digits.
    CommandLine upgrade({"--command", "send-logs", "--type", "Upgrade", "--zipped-logs-file", "l.zip", "--pod-id",
                         "617f3c92265f11ecb2866c0b84aaaded", "--domain-name", "corp.example"});
    const OptionsParser parser = upgrade.Parse();
    EXPECT_EQ(parser.GetSendLogsOptions().podId.ToString(TUUIDFormatCompact), TString(u"617f3c92265f11ecb2866c0b84aaaded"));
    EXPECT_EQ(parser.GetSendLogsOptions().domainName, TString(u"corp.example"));
}

TEST(OptionsParserTest, EmailListIsCheckedEntryByEntry)
{
    // Semicolon, comma and blanks all separate entries, also mixed and repeated, and a last domain
    // part of one letter is enough.
    const char* const valid[] = {"a@b.co", "first.last@sub.example.com", "a@b.co;c@d.org, e@f.io  g@h.net", "a@b.c"};
    for (const char* email : valid) {
        CommandLine line({"--command", "send-logs", "--zipped-logs-file", "l.zip", "--email", email});
        // The list is checked but stored unchanged, with its separators.
        EXPECT_EQ(line.Parse().GetSendLogsOptions().emailAddresses, TString(email)) << email;
    }
    // The first five break the shape: two at signs, nothing before the sign, no dot after it (a
    // dot before it does not count), and a domain that starts with a dot. The next ones hold a
    // forbidden character. The last shows that one bad entry rejects the whole list.
    const char* const invalid[] = {"a@@b.co", "@b.co", "a@bco", "a.b@c", "a@.bc", "a(b@c.de", "a@b.de]", "a\"b@c.de",
                                   "a:b@c.de", "<a@b.co>", "a\\b@c.de", "good@x.io;bad"};
    for (const char* email : invalid) {
        const std::string error = ParseError({"--command", "send-logs", "--zipped-logs-file", "l.zip", "--email", email});
        // The help text follows the first line of the error, so only that line is compared. It
        // quotes the full option value, not just the bad entry.
        EXPECT_EQ(error.substr(0, error.find('\n')), std::string("Command option 'email' is not valid, '") + email + "'");
    }
}

TEST(OptionsParserTest, SimulateCrashAndWriteDump)
{
    CommandLine line({"--command", "simulate-crash", "-R", "5", "--rotate-log-n-times", "3", "--type", "stackoverflow",
                      "-M", "2048", "--write-incompressible-data", "--acquire-heap-lock", "--load-jvm-from-path",
                      "/jvm/libjvm.so"});
    const OptionsParser parser = line.Parse();
    const SimulateCrashOptions& options = parser.GetSimulateCrashOptions();
    EXPECT_EQ(parser.GetCommandOptions().rotateLogIntervalSeconds, 5); // the first pass owns the letter R
    // The count has to be given by its long name: -R 5 went to the interval, and 3 arrives here.
    EXPECT_EQ(options.rotateLogTimesBeforeCrash, 3);
    EXPECT_EQ(options.crashType, CrashType::StackOverflow);
    EXPECT_EQ(options.minCrashSizeKB, 2048u);
    EXPECT_TRUE(options.writeIncompressibleData);
    EXPECT_TRUE(options.acquireHeapLock);
    EXPECT_EQ(options.jvmLibraryPath, TPath(u"/jvm/libjvm.so"));
    EXPECT_TRUE(parser.GetDesktopOptions().repositoryPath.IsEmpty());

    // The order matters: position i is cast to CrashType, so the names must stand in the order of
    // the enum's values 0 to 4.
    const char* const types[] = {"accessviolation", "LogicAssertFailure", "OUTOFMEMORY", "StackOverFlow", "multiplecrashes"};
    for (int i = 0; i < 5; ++i) {
        CommandLine typed({"--command", "write-dump", "--type", types[i]});
        const OptionsParser p = typed.Parse();
        // write-dump fills the same record as simulate-crash, so the crash type is read through
        // the same getter.
        EXPECT_EQ(p.GetCommandOptions().command, CommandType::WriteMinidump);
        EXPECT_EQ(p.GetSimulateCrashOptions().crashType, CrashType(i)) << types[i];
        // Without -M the size is 100, which is also the smallest value the parser accepts.
        EXPECT_EQ(p.GetSimulateCrashOptions().minCrashSizeKB, 100u);
    }
}

TEST(OptionsParserTest, LegacyForm)
{
    {
        // Without --command, -D alone means sending crashes from a server with the given
        // configuration file. -L and -C still take a value and must not cause an error.
        CommandLine line({"-D", "server.yml", "-L", "ignored", "-C", "ignored"});
        const OptionsParser parser = line.Parse();
        EXPECT_EQ(parser.GetCommandOptions().command, CommandType::SendCrashes);
        EXPECT_EQ(parser.GetCommandOptions().source, SourceType::Server);
        EXPECT_EQ(parser.GetCommandOptions().configFile, TPath(u"server.yml"));
        EXPECT_TRUE(parser.GetSendCrashesOptions());
    }
    {
        CommandLine line({"--desktop", "--repository-path", "/repo", "--repository-language", "fr", "--config-file", "x.yml"});
        const OptionsParser parser = line.Parse();
        EXPECT_EQ(parser.GetCommandOptions().source, SourceType::Desktop);
        // In the legacy desktop form the given --config-file is accepted but does not reach the
        // record.
        EXPECT_TRUE(parser.GetCommandOptions().configFile.IsEmpty());
        EXPECT_EQ(parser.GetDesktopOptions().repositoryPath, TPath(u"/repo"));
        EXPECT_EQ(parser.GetDesktopOptions().repositoryLanguage, TString(u"fr"));
    }
    // Simulating a crash outranks the other legacy modes: in the second line --desktop and -D
    // leave no source, no configuration file and no records of their own. The first line relies on
    // the default size, the second gives the same 100 explicitly.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-S"}, {"--simulate-crash", "--desktop", "-D", "x.yml", "-M", "100"}}) {
        CommandLine line(args);
        const OptionsParser parser = line.Parse();
        EXPECT_EQ(parser.GetCommandOptions().command, CommandType::SimulateCrash);
        EXPECT_EQ(parser.GetCommandOptions().source, SourceType::None);
        EXPECT_TRUE(parser.GetCommandOptions().configFile.IsEmpty());
        EXPECT_EQ(parser.GetSimulateCrashOptions().minCrashSizeKB, 100u);
        EXPECT_THROW(parser.GetSendCrashesOptions(), std::runtime_error);
        EXPECT_THROW(parser.GetDesktopOptions(), std::runtime_error);
    }
}

TEST(OptionsParserTest, EveryErrorEndsWithTheHelpText)
{
    // Taken from an empty command line, which has the same program name as the failing ones, so
    // both texts agree.
    const std::string help = HelpText();
    struct Case {
        std::vector<std::string> args;
        std::string inner;
    } const cases[] = {
        {{"--command", "bogus"}, "Unsupported command 'bogus' received."},
        {{"--command", "simulate-crash", "--rotate-log-n-times=-2"}, "Command option 'rotate-log-n-times' must not be negative, '-2'"},
        {{"--source", "server"}, "Error in Legacy options \n"},
        {{"-S", "-M", "99"}, "'min-crash-size' must be larger than 100 Kilobytes\n"},
    };
    // Compared in full: message, line break, help, line break. Where the message already ends in a
    // line break, an empty line stands before the help.
    for (const auto& c : cases)
        EXPECT_EQ(ParseError(c.args), c.inner + "\n" + help + "\n");
}

TEST(OptionsParserTest, HelpNamesTheProgramAsCalledAndHidesWriteDump)
{
    const std::string help = HelpText();
    EXPECT_NE(help.find("\t./qorcrashreporter --command simulate-crash\n\n"), std::string::npos);
    // write-dump is hidden but works, as the parse in SimulateCrashAndWriteDump shows.
    EXPECT_EQ(help.find("write-dump"), std::string::npos);
    EXPECT_EQ(help.find("Legacy"), std::string::npos);
    EXPECT_EQ(help.find("crashdumps-dir"), std::string::npos);
}

// The option library fills placeholders such as %value% into its messages; a word typed
// on the command line that holds one is shown as typed and the parse still ends.
TEST(OptionsParserTest, WordsHoldingMessagePlaceholdersAreShownAsTyped)
{
    for (const std::string word : {"-RMultiple%value%'", "--command=%canonical_option%x", "-R%original_token%\x01%value%"}) {
        std::string error;
        // Filling in a placeholder with text that holds the same placeholder could go on without
        // end, so the parse runs under a time limit and a hang becomes a failure.
        qortest::FinishesWithin(std::chrono::seconds(10), "parsing " + word, [&] { error = ParseError({word}); });
        EXPECT_NE(error, "(parsed)") << word;
        // Keeps the word from its first percent sign; the next line then cuts after the last one.
        // "-RMultiple%value%'" thus becomes "%value%", which must appear unreplaced in the error.
        const std::string typed = word.substr(word.find('%'));
        EXPECT_NE(error.find(typed.substr(0, typed.rfind('%') + 1)), std::string::npos) << word << " gave: " << error;
    }
}
