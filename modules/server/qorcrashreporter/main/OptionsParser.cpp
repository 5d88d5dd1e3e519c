/*
 * Turns the command line into option records in two passes. The first pass reads the shared and
 * hidden options and lets unknown ones through; the leftovers are then parsed strictly against the
 * option group of the chosen command. A line without --command is parsed again as a whole against
 * the legacy table. The command's records sit behind pointers that stay null unless a parse fills
 * them, and their getters throw on null. Parsing runs inside the constructor, which appends the
 * help text to the error message, so an object that exists holds a completed parse.
 */
#include "OptionsParser.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/program_options.hpp>

#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace po = boost::program_options;

namespace QorErrorReporting {

namespace {

// Commands and sources.
const std::string CommandSendCrashesKey = "send-crashes";
const std::string CommandSendLogsKey = "send-logs";
const std::string CommandSimulateCrashKey = "simulate-crash";
const std::string CommandWriteMinidumpKey = "write-dump";
const std::string SourceServerKey = "server";
const std::string SourceDesktopKey = "desktop";

// Shared options.
const std::string HelpKey = "help";
const std::string CommandKey = "command";
const std::string SourceKey = "source";
const std::string ConfigFileKey = "config-file";
const std::string RotateLogIntervalKey = "rotate-log-interval";
const std::string VersionKey = "version";
const std::string EnableFeatureFlagsKey = "enable-features";
const std::string DisableFeatureFlagsKey = "disable-features";
const std::string CrashDumpsDirKey = "crashdumps-dir";
const std::string CrashDumpsTempDirKey = "crashdumps-temp-dir";

// send-crashes.
const std::string DesktopRepositoryPathKey = "repository-path";
const std::string DesktopRepositoryLanguageKey = "repository-language";
const std::string NoFullDumpsKey = "no-full-dumps";

// send-logs.
const std::string LogsTypeKey = "type";
const std::string ZippedLogsPathKey = "zipped-logs-file";
const std::string EmailAddressKey = "email";
const std::string SupportCaseNumberKey = "support-case-number";
const std::string PodIdKey = "pod-id";
const std::string DomainNameKey = "domain-name";

// simulate-crash and write-dump.
const std::string SimulateCrashTypeKey = "type";
const std::string MinCrashSizeKey = "min-crash-size";
const std::string WriteIncompressibleDataKey = "write-incompressible-data";
const std::string AcquireHeapLockBeforeCrashKey = "acquire-heap-lock";
const std::string LoadJvmFromPathKey = "load-jvm-from-path";
const std::string RotateLogNTimesBeforeCrashKey = "rotate-log-n-times";

// Metadata options.
const std::string ClientIssueIdKey = "client-issue-id";
const std::string ClientProductBuildKey = "client-product-build";
const std::string ClientProductTypeKey = "client-product-type";
const std::string ClientChannelKey = "client-channel";
const std::string SystemOsKey = "system-os";
const std::string SystemOsVersionKey = "system-os-version";
const std::string SystemOsArchKey = "system-os-arch";
const std::string ClientProductBetaKey = "client-product-beta";

// Configuration overrides.
const std::string DeleteCompletedDumpsKey = "delete-completed-dumps";
const std::string ProductEditionKey = "product-edition";
const std::string CrashDumpDirectoriesKey = "crash-dump-directories";

// The legacy form refuses smaller simulated crashes.
constexpr int kLegacyMinCrashSizeKB = int(SimulateCrashOptions::kDefaultMinCrashSizeKB);

// FindNameNoCase casts the position of a match to LogsType, so the order here must follow the
// values of that enum: "Upgrade" at position 1 becomes LogsType(1). Inserting a name in the middle
// shifts all later ones.
const char* const kLogsTypeNames[] = {"Application", "Upgrade", "ReproLogs", "HealthCheck", "DeploymentReview"};
// Bound to the values of the crash type enum by position in the same way: "OutOfMemory" at
// position 2 becomes value 2.
const char* const kCrashTypeNames[] = {"AccessViolation", "LogicAssertFailure", "OutOfMemory", "StackOverflow",
                                       "MultipleCrashes"};

// Builds the library's "long,letter" notation: Short("help", 'H') gives "help,H", which accepts
// both --help and -H.
std::string Short(const std::string& name, char letter)
{
    return name + "," + letter;
}

// The groups are built anew on each call and returned by value, for parsing as well as for the
// help text. The library copies names and descriptions, so the temporary strings behind c_str()
// may die at the end of the statement.
po::options_description CommandOptionsDescription()
{
    po::options_description desc("Allowed Options");
    desc.add_options()
        (Short(HelpKey, 'H').c_str(), "Help Screen")
        (CommandKey.c_str(), po::value<std::string>(),
         ("Command to execute: [" + CommandSendCrashesKey + ", " + CommandSendLogsKey + ", " + CommandSimulateCrashKey + "]\n").c_str())
        (SourceKey.c_str(), po::value<std::string>(), ("Source of crashes/logs: [" + SourceServerKey + ", " + SourceDesktopKey + "]").c_str())
        (ConfigFileKey.c_str(), po::value<std::string>(), "Path to config file.")
        (Short(RotateLogIntervalKey, 'R').c_str(), po::value<int>(), "Enables log file rotation at interval specified in seconds")
        (VersionKey.c_str(), "output the version number");
    return desc;
}

// Kept apart from the command options so that the first pass accepts these while HelpMessage
// leaves them out.
po::options_description HiddenOptionsDescription()
{
    po::options_description desc("Hidden Options");
    desc.add_options()
        (EnableFeatureFlagsKey.c_str(), po::value<std::string>(), "Features to enable.")
        (DisableFeatureFlagsKey.c_str(), po::value<std::string>(), "Features to disable.")
        (CrashDumpsDirKey.c_str(), po::value<std::string>(),
         "Final crash dumps directory this executable should write its dump to if it crashes.")
        (CrashDumpsTempDirKey.c_str(), po::value<std::string>(),
         "Temporary crash dumps directory this executable should write its dump to if it crashes.");
    return desc;
}

// A bool_switch takes no value and defaults to false, so its key is present in the map after every
// parse of this group. That is why ParseSendCrashesOptions reads no-full-dumps without asking
// count() first, unlike the string options.
po::options_description SendCrashesOptionsDescription()
{
    po::options_description desc("Send Crash options");
    desc.add_options()
        (DesktopRepositoryPathKey.c_str(), po::value<std::string>(), "[Desktop Only] Used to overwrite the default repository path.")
        (DesktopRepositoryLanguageKey.c_str(), po::value<std::string>(),
         "[Desktop Only] Used to overwrite the default repository language.")
        (NoFullDumpsKey.c_str(), po::bool_switch(), "Used to ignore full dumps when uploading crash packages.");
    return desc;
}

// No option is marked as required here, because what is required depends on the logs type;
// ParseSendLogsOptions checks that by hand.
po::options_description SendLogsOptionsDescription()
{
    po::options_description desc("Send zipped Logs options");
    desc.add_options()
        (LogsTypeKey.c_str(), po::value<std::string>(), "Type of logs (Application or Upgrade)")
        (ZippedLogsPathKey.c_str(), po::value<std::string>(), "Path to the zipped log files to upload.")
        (EmailAddressKey.c_str(), po::value<std::string>(), "Email address of user.")
        (SupportCaseNumberKey.c_str(), po::value<std::string>(), "Support case number.")
        (PodIdKey.c_str(), po::value<std::string>(), "Pod UUID")
        (DomainNameKey.c_str(), po::value<std::string>(), "Domain name");
    return desc;
}

// Shares the name "type" with the send-logs group. That works because each group is parsed on its
// own and the two never meet in one description, where the name would be ambiguous.
po::options_description SimulateCrashOptionsDescription()
{
    po::options_description desc("Simulate crash options");
    desc.add_options()
        (SimulateCrashTypeKey.c_str(), po::value<std::string>(),
         "Crash type [AccessViolation, LogicAssertFailure, OutOfMemory, StackOverFlow, MultipleCrashes]")
        (Short(MinCrashSizeKey, 'M').c_str(), po::value<int>(),
         "Use to specify the minimum size in kilobytes of the full crash dump.")
        (WriteIncompressibleDataKey.c_str(), po::bool_switch(), "Use to write incompressible data in the heap.")
        (AcquireHeapLockBeforeCrashKey.c_str(), po::bool_switch(),
         "Use to specify whether the heap lock should be acquired. (Windows Only)")
        (LoadJvmFromPathKey.c_str(), po::value<std::string>(),
         "Use to load the JVM to simulate the JVM writing out an HS_Err file. Provide the full path to JVM library "
         "(libjvm.so/libjvm.dyn/libjvm.dll)'")
        (Short(RotateLogNTimesBeforeCrashKey, 'R').c_str(), po::value<int>(),
         "Use to specify number of times the log should be rotated.");
    return desc;
}

// All values are taken as plain text, client-product-beta too; ParseMetadataOptions checks and
// normalises that one.
po::options_description MetadataOptionsDescription()
{
    po::options_description desc("Metadata options");
    desc.add_options()
        (ClientIssueIdKey.c_str(), po::value<std::string>(), "")
        (ClientProductBuildKey.c_str(), po::value<std::string>(), "")
        (ClientProductTypeKey.c_str(), po::value<std::string>(), "")
        (ClientChannelKey.c_str(), po::value<std::string>(), "")
        (SystemOsKey.c_str(), po::value<std::string>(), "")
        (SystemOsVersionKey.c_str(), po::value<std::string>(), "")
        (SystemOsArchKey.c_str(), po::value<std::string>(), "")
        (ClientProductBetaKey.c_str(), po::value<std::string>(), "(true/false)");
    return desc;
}

// delete-completed-dumps is text and not a switch, so an option that was not typed can be told
// apart from an explicit "false".
po::options_description ConfigOverridesDescription()
{
    po::options_description desc("Configuration overrides");
    desc.add_options()
        (DeleteCompletedDumpsKey.c_str(), po::value<std::string>(), "")
        (ProductEditionKey.c_str(), po::value<std::string>(), "")
        (CrashDumpDirectoriesKey.c_str(), po::value<std::string>(), "");
    return desc;
}

// A complete table of its own for lines without --command. It is parsed strictly, so an option
// that is missing here makes the whole legacy line fail, even if the first pass knew it.
po::options_description LegacyOptionsDescription()
{
    po::options_description desc("Legacy Options");
    desc.add_options()
        ("config-file,D", po::value<std::string>(), "Path to the YAML config file.")
        ("log-config-file,L", po::value<std::string>(), "Path to the logging config file.")
        ("simulate-crash,S", po::bool_switch(), "Use to simulate a crash, that will result in a new crash dump being written.")
        ("min-crash-size,M", po::value<int>(), "Use to specify the minimum size in kilobytes of the full crash dump.")
        ("crash-write-location,C", po::value<std::string>(), "Path to where QorCrashReporter should write its crashes to.")
        ("desktop", po::bool_switch(), "Used to indicate process is being run for desktop.")
        ("repository-path", po::value<std::string>(), "Desktop only - Used to overwrite the default repository path.")
        ("repository-language", po::value<std::string>(), "Desktop only - Used to overwrite the default repository language.");
    return desc;
}

std::string Render(const po::options_description& desc)
{
    std::ostringstream out;
    out << desc;
    return out.str();
}

// The library's own message is dropped: the user sees the command name and the table of options it
// accepts.
[[noreturn]] void ThrowCommandError(const std::string& command, const po::options_description& desc)
{
    throw std::runtime_error("Error in options for command: " + command + "\n" + Render(desc) + "\n");
}

// Runs `parse`, turning the library's errors into the command's error message.
template <typename F>
void WithCommandErrors(const std::string& command, const po::options_description& desc, F&& parse)
{
    // Only the library's errors are converted. A std::runtime_error thrown inside `parse` is of
    // another family and passes through with its own text.
    try {
        parse();
    } catch (const po::error&) {
        ThrowCommandError(command, desc);
    }
}

// Strict, unlike the first pass: an option that is not in `desc` throws, and so does a value that
// does not convert to its declared type. The errors derive from po::error, which WithCommandErrors
// expects.
po::variables_map GetVariablesMapForCommand(const std::vector<std::string>& tokens, const po::options_description& desc)
{
    po::variables_map map;
    po::store(po::command_line_parser(tokens).options(desc).run(), map);
    return map;
}

// The key must be present: an absent one yields an empty value, and as<>() throws on it. Callers
// ask count() first.
TString Text(const po::variables_map& map, const std::string& key)
{
    return TString::fromStdString(map[key].as<std::string>());
}

// Counts and intervals must not be negative: a negative count widened to an unsigned
// size, or a negative interval, would make no sense downstream.
int NonNegative(const po::variables_map& map, const std::string& key)
{
    // Zero passes. For min-crash-size and -5 the message reads "Command option 'min-crash-size'
    // must not be negative, '-5'".
    const int value = map[key].as<int>();
    if (value < 0)
        throw std::runtime_error("Command option '" + key + "' must not be negative, '" + std::to_string(value) + "'");
    return value;
}

// Works on the map of any group: count() is 0 for a key the group does not declare, and the field
// then stays empty.
DesktopOptions ParseDesktopOptions(const po::variables_map& map)
{
    DesktopOptions desktop;
    if (map.count(DesktopRepositoryPathKey))
        desktop.repositoryPath = TPath(Text(map, DesktopRepositoryPathKey));
    if (map.count(DesktopRepositoryLanguageKey))
        desktop.repositoryLanguage = Text(map, DesktopRepositoryLanguageKey);
    return desktop;
}

MetadataOptions ParseMetadataOptions(const po::variables_map& map)
{
    MetadataOptions metadata;
    // Pairs each key with the field it fills, so a new metadata option needs one line here and one
    // in the description. The pointers refer to the local record and are used only before it is
    // returned.
    const std::pair<const std::string*, TString*> fields[] = {
        {&ClientIssueIdKey, &metadata.clientIssueId},
        {&ClientProductBuildKey, &metadata.clientProductBuild},
        {&ClientProductTypeKey, &metadata.clientProductType},
        {&ClientChannelKey, &metadata.clientChannel},
        {&SystemOsKey, &metadata.systemOs},
        {&SystemOsVersionKey, &metadata.systemOsVersion},
        {&SystemOsArchKey, &metadata.systemOsArchitecture},
        {&ClientProductBetaKey, &metadata.clientProductBeta},
    };
    for (const auto& [key, field] : fields) {
        if (map.count(*key))
            *field = Text(map, *key);
    }
    if (map.count(ClientProductBetaKey)) {
        // The field already holds the text as typed; it is replaced by one spelling, so that later
        // readers need to compare with "true" and "false" only. "T" and "True" both become "true",
        // "F" becomes "false", and "yes" throws.
        const TString beta = metadata.clientProductBeta.toLower();
        if (beta == u"t" || beta == u"true")
            metadata.clientProductBeta = u"true";
        else if (beta == u"f" || beta == u"false")
            metadata.clientProductBeta = u"false";
        else
            throw std::runtime_error("Could not parse client-product-beta type: expected 'true' or 'false'\n");
    }
    return metadata;
}

ConfigOverrideOptions ParseConfigOverrides(const po::variables_map& map)
{
    ConfigOverrideOptions overrides;
    if (map.count(DeleteCompletedDumpsKey)) {
        // Stricter than client-product-beta: the short forms "t" and "f" are refused. Upper case
        // is accepted but stored in lower case, so "TRUE" becomes "true".
        const TString value = Text(map, DeleteCompletedDumpsKey).toLower();
        if (value != u"true" && value != u"false")
            throw std::runtime_error("Could not parse delete-completed-dumps type: expected 'true' or 'false'\n");
        overrides.deleteCompletedDumps = value;
    }
    if (map.count(ProductEditionKey))
        overrides.productEdition = Text(map, ProductEditionKey);
    if (map.count(CrashDumpDirectoriesKey))
        overrides.crashDumpDirectories = Text(map, CrashDumpDirectoriesKey);
    return overrides;
}

// Each entry of the list (separated by ';', ',' or blanks) must look like an address.
bool IsValidEmailList(const TString& list)
{
    const QString refused = QStringLiteral("\\\"():<>[]");
    // tokenize moves `pos` forward from one entry to the next, so the same variable must go into
    // each call. The first empty entry ends the loop, and a list that yields no entry at all
    // returns true.
    qsizetype pos = 0;
    for (TString entry = list.tokenize(QStringLiteral(";, "), pos); !entry.isEmpty(); entry = list.tokenize(QStringLiteral(";, "), pos)) {
        for (QChar c : entry) {
            if (refused.contains(c))
                return false;
        }
        const qsizetype at = entry.indexOf(u'@');
        const qsizetype lastDot = entry.lastIndexOf(u'.');
        if (at <= 0 || entry.lastIndexOf(u'@') != at || !(at < lastDot - 1) || entry.indexOf(u'.', at) - at < 2)
            return false;
    }
    return true;
}

// The table's length is deduced from the array, so adding a name needs no change here. `out` is
// written only on a match: after false it still holds the caller's default.
template <typename Enum, size_t N>
bool FindNameNoCase(const char* const (&names)[N], const TString& text, Enum& out)
{
    for (size_t i = 0; i < N; ++i) {
        if (text.CompareNoCase(TString(names[i])) == 0) {
            out = static_cast<Enum>(i);
            return true;
        }
    }
    return false;
}

// A null record means that the command which was run does not fill it. The reference points into
// the parser's own record, so it must not be used after the parser is gone.
template <typename T>
const T& Required(const std::unique_ptr<T>& record, const char* name)
{
    if (!record)
        throw std::runtime_error(std::string(name) + " options were not specified by user.");
    return *record;
}

// The option library fills each %placeholder% of its message again and again until none
// is left, so a word typed on the command line that holds its own placeholder (say
// "-R%value%") would never end. The words go in with '%' escaped and come out as typed.
class OptionErrorText : po::error_with_option_name {
public:
    // Rewrites the substitutes inside `e`, hence the non-const reference, and returns the finished
    // message.
    static std::string Of(po::error_with_option_name& e)
    {
        // m_substitutions is protected; naming it through this derived class is what makes it
        // reachable, and the resulting pointer applies to the base object. The copy is needed
        // because set_substitute changes the same map while the loop runs.
        const auto words = e.*(&OptionErrorText::m_substitutions);
        for (const auto& [name, word] : words)
            e.set_substitute(name, Replace(word, {{kEscape, kEscapedEscape}, {"%", kEscapedPercent}}));
        // what() fills in the placeholders, and only then is the escaping undone. "-R%value%" went
        // in with each '%' turned into the bytes 1 and 2, so the library found no placeholder in
        // it; here it becomes "-R%value%" again.
        return Replace(e.what(), {{kEscapedEscape, kEscape}, {kEscapedPercent, "%"}});
    }

private:
    // The escape byte is doubled itself, otherwise typed bytes 1 and 2 would come back as '%'.
    // They go in as 1, 1, 2, and on the way back the pair 1, 1 is matched first and gives 1, after
    // which 2 is copied as it is.
    static constexpr const char* kEscape = "\x01";
    static constexpr const char* kEscapedEscape = "\x01\x01";
    static constexpr const char* kEscapedPercent = "\x01\x02";

    // Replaces in one pass: what a replacement puts in is never looked at again.
    static std::string Replace(const std::string& text, std::initializer_list<std::pair<const char*, const char*>> table)
    {
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            bool replaced = false;
            // The first entry that matches at position i wins.
            for (const auto& [from, to] : table) {
                const std::string_view f(from);
                // Near the end of the text compare looks only at what is left, so a pattern cut
                // off by the end is unequal and nothing is read past it.
                if (text.compare(i, f.size(), f) == 0) {
                    out += to;
                    i += f.size();
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                out += text[i++];
        }
        return out;
    }
};

} // namespace

// The pointer is kept, not the characters, so argv[0] must outlive the parser. It is set before
// Parse runs because both handlers below call HelpMessage, which prints the name.
OptionsParser::OptionsParser(int argc, const char* const* argv)
    : m_executableName(argc > 0 && argv ? argv[0] : nullptr)
{
    try {
        // Errors that carry an option name need their substitutes escaped before what() is called,
        // so their handler stands before the general one, which would catch them as well.
        Parse(argc, argv);
    } catch (po::error_with_option_name& e) {
        throw std::runtime_error(OptionErrorText::Of(e) + "\n" + HelpMessage() + "\n");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + "\n" + HelpMessage() + "\n");
    }
}

// The order of the steps decides what wins: help before version, and both before the command is
// looked at, so "--help --command nonsense" shows the help instead of failing.
void OptionsParser::Parse(int argc, const char* const* argv)
{
    // argv[0] alone counts as a request for help.
    if (argc <= 1 || !argv) {
        m_commandOptions.command = CommandType::Help;
        return;
    }

    po::options_description firstPass("Allowed options");
    firstPass.add(CommandOptionsDescription()).add(HiddenOptionsDescription());
    // A value typed as a separate word after an unknown option looks like a loose word to this
    // pass, so the leftovers must be collected with positional words included. From "--command
    // send-logs --type upgrade" the tokens "--type" and "upgrade" remain, in that order, for the
    // second pass.
    const po::parsed_options parsed = po::command_line_parser(argc, argv).options(firstPass).allow_unregistered().run();
    po::variables_map map;
    // Values are converted here, so a rotate-log-interval that is not a number already fails at
    // this point, before help is considered.
    po::store(parsed, map);

    if (map.count(HelpKey)) {
        m_commandOptions.command = CommandType::Help;
        return;
    }
    if (map.count(VersionKey)) {
        m_commandOptions.command = CommandType::Version;
        return;
    }

    // Each of these is copied only when it was typed; otherwise the field keeps the default of
    // CommandOptions.
    if (map.count(EnableFeatureFlagsKey))
        m_commandOptions.featuresToEnable = Text(map, EnableFeatureFlagsKey);
    if (map.count(DisableFeatureFlagsKey))
        m_commandOptions.featuresToDisable = Text(map, DisableFeatureFlagsKey);
    if (map.count(CrashDumpsDirKey))
        m_commandOptions.crashDumpsDir = Text(map, CrashDumpsDirKey);
    if (map.count(CrashDumpsTempDirKey))
        m_commandOptions.crashDumpsTempDir = Text(map, CrashDumpsTempDirKey);
    if (map.count(RotateLogIntervalKey))
        m_commandOptions.rotateLogIntervalSeconds = NonNegative(map, RotateLogIntervalKey);

    // Everything the first pass did not know, loose words included, in command-line order.
    const std::vector<std::string> tokens = po::collect_unrecognized(parsed.options, po::include_positional);

    // The legacy parser gets the original arguments and not `tokens`, since its table gives
    // options such as config-file its own handling. It also sets command and source itself, so the
    // code below is skipped.
    if (!map.count(CommandKey)) {
        ParseLegacyOptions(argc, argv);
        return;
    }

    const std::string command = map[CommandKey].as<std::string>();
    // Command names are compared without regard to case: "Send-Crashes" is accepted. The command
    // is stored before its own options are parsed.
    if (boost::iequals(command, CommandSendCrashesKey)) {
        m_commandOptions.command = CommandType::SendCrashes;
        ParseSendCrashesOptions(tokens);
    } else if (boost::iequals(command, CommandSendLogsKey)) {
        m_commandOptions.command = CommandType::SendLogs;
        ParseSendLogsOptions(tokens);
    } else if (boost::iequals(command, CommandSimulateCrashKey)) {
        m_commandOptions.command = CommandType::SimulateCrash;
        ParseSimulateCrashOptions(tokens);
    } else if (boost::iequals(command, CommandWriteMinidumpKey)) {
        m_commandOptions.command = CommandType::WriteMinidump;
        // Shares the option group and the record of simulate-crash; only the command value tells
        // the two apart afterwards.
        ParseSimulateCrashOptions(tokens);
    } else {
        m_commandOptions.command = CommandType::None;
        throw std::runtime_error("Unsupported command '" + command + "' received.");
    }

    // Read after the command's own options, so an error in those is reported first. Without
    // --source the value stays SourceType::None; an unknown word throws instead of falling back to
    // that.
    if (map.count(SourceKey)) {
        const std::string source = map[SourceKey].as<std::string>();
        if (boost::iequals(source, SourceServerKey))
            m_commandOptions.source = SourceType::Server;
        else if (boost::iequals(source, SourceDesktopKey))
            m_commandOptions.source = SourceType::Desktop;
        else
            throw std::runtime_error("Could not parse source value");
    }
    if (map.count(ConfigFileKey))
        m_commandOptions.configFile = TPath(Text(map, ConfigFileKey));
}

// Fills four records: the full-dump flag, the desktop repository, the metadata and the
// configuration overrides.
void OptionsParser::ParseSendCrashesOptions(const std::vector<std::string>& tokens)
{
    po::options_description desc;
    desc.add(SendCrashesOptionsDescription()).add(MetadataOptionsDescription()).add(ConfigOverridesDescription());
    po::variables_map map;
    WithCommandErrors(CommandSendCrashesKey, desc, [&] {
        map = GetVariablesMapForCommand(tokens, desc);
        // The stored flag is the opposite of the switch: it is true when full dumps may be
        // uploaded. Without --no-full-dumps the switch is false and the flag true.
        m_sendCrashesOptions = std::make_unique<bool>(!map[NoFullDumpsKey].as<bool>());
        // Created whatever the source is, so GetDesktopOptions does not throw after send-crashes;
        // for a server its fields are simply empty unless typed.
        m_desktopOptions = std::make_unique<DesktopOptions>(ParseDesktopOptions(map));
    });
    m_metadataOptions = ParseMetadataOptions(map);
    m_configOverrideOptions = ParseConfigOverrides(map);
}

// Which arguments are needed depends on the logs type, so the type is settled before the checks
// that use it. Those messages name the missing option, whereas a syntax error prints the whole
// option table.
void OptionsParser::ParseSendLogsOptions(const std::vector<std::string>& tokens)
{
    po::options_description desc;
    desc.add(SendLogsOptionsDescription()).add(MetadataOptionsDescription()).add(ConfigOverridesDescription());
    po::variables_map map;
    WithCommandErrors(CommandSendLogsKey, desc, [&] { map = GetVariablesMapForCommand(tokens, desc); });

    auto options = std::make_unique<SendLogsOptions>();
    if (!map.count(ZippedLogsPathKey))
        throw std::runtime_error("Command '" + CommandSendLogsKey + "' is missing required argument, '" + ZippedLogsPathKey + "'");
    options->zippedLogsFile = TPath(Text(map, ZippedLogsPathKey));

    // Without --type the record keeps the default of SendLogsOptions, and the check below goes by
    // that.
    if (map.count(LogsTypeKey)) {
        const TString type = Text(map, LogsTypeKey);
        if (!FindNameNoCase(kLogsTypeNames, type, options->logsType))
            throw std::runtime_error("Unsupported logs type: " + type.toStdString() + "\n");
    }

    // An upgrade is identified by its pod, so pod-id is mandatory and neither an email address nor
    // a case number is asked for. For all other types one of those two is enough.
    if (options->logsType == LogsType::Upgrade) {
        if (!map.count(PodIdKey))
            throw std::runtime_error("Command '" + CommandSendLogsKey + "' is missing required argument. Please include '" +
                                     PodIdKey + "'" + " when logs type is 'Upgrade'");
    } else if (!map.count(SupportCaseNumberKey) && !map.count(EmailAddressKey)) {
        throw std::runtime_error("Command '" + CommandSendLogsKey + "' is missing required argument. Please include '" +
                                 SupportCaseNumberKey + "' or '" + EmailAddressKey + "'");
    }

    // Optional values are checked and kept for each logs type, even where that type does not
    // demand them: an invalid address fails an upgrade too.
    if (map.count(EmailAddressKey)) {
        options->emailAddresses = Text(map, EmailAddressKey);
        if (!IsValidEmailList(options->emailAddresses))
            throw std::runtime_error("Command option '" + EmailAddressKey + "' is not valid, '" +
                                     options->emailAddresses.toStdString() + "'");
    }
    if (map.count(SupportCaseNumberKey))
        options->supportCaseNumber = Text(map, SupportCaseNumberKey);
    if (map.count(PodIdKey)) {
        const TString text = Text(map, PodIdKey);
        const TUUID podId(text);
        // Text that yields a null UUID is refused, so a pod id taken from the command line is
        // never null.
        if (podId.IsNull())
            throw std::runtime_error("Command option '" + PodIdKey + "' is not valid, '" + text.toStdString() + "''");
        options->podId = podId;
    }
    if (map.count(DomainNameKey))
        options->domainName = Text(map, DomainNameKey);

    m_sendLogsOptions = std::move(options);
    m_metadataOptions = ParseMetadataOptions(map);
    m_configOverrideOptions = ParseConfigOverrides(map);
}

// Serves simulate-crash and write-dump alike. Numbers and paths that are not typed leave the
// defaults of SimulateCrashOptions in place.
void OptionsParser::ParseSimulateCrashOptions(const std::vector<std::string>& tokens)
{
    const po::options_description desc = SimulateCrashOptionsDescription();
    auto options = std::make_unique<SimulateCrashOptions>();
    po::variables_map map;
    WithCommandErrors(CommandSimulateCrashKey, desc, [&] {
        map = GetVariablesMapForCommand(tokens, desc);
        // Both switches default to false and are present after the parse, so no count() is needed.
        options->writeIncompressibleData = map[WriteIncompressibleDataKey].as<bool>();
        options->acquireHeapLock = map[AcquireHeapLockBeforeCrashKey].as<bool>();
    });
    // The sign is checked before the value is widened: -1 converted straight to 64 bits unsigned
    // would ask for 18446744073709551615 KiB. Zero is allowed here, while the legacy form has a
    // lower bound.
    if (map.count(MinCrashSizeKey))
        options->minCrashSizeKB = std::uint64_t(NonNegative(map, MinCrashSizeKey));
    if (map.count(RotateLogNTimesBeforeCrashKey))
        options->rotateLogTimesBeforeCrash = NonNegative(map, RotateLogNTimesBeforeCrashKey);
    if (map.count(LoadJvmFromPathKey))
        options->jvmLibraryPath = TPath(TString(map[LoadJvmFromPathKey].as<std::string>().c_str()));
    if (map.count(SimulateCrashTypeKey)) {
        const TString type = Text(map, SimulateCrashTypeKey);
        if (!FindNameNoCase(kCrashTypeNames, type, options->crashType))
            throw std::runtime_error("Unsupported crash type: " + type.toStdString() + "\n");
    }
    m_simulateCrashOptions = std::move(options);
    // The simulate group has no repository options: this desktop record is empty.
    m_desktopOptions = std::make_unique<DesktopOptions>(ParseDesktopOptions(map));
}

// Ends in one of three states: simulate a crash, send crashes for a desktop, or send crashes for a
// server. The last is what a line without any switch means.
void OptionsParser::ParseLegacyOptions(int argc, const char* const* argv)
{
    const po::options_description desc = LegacyOptionsDescription();
    po::variables_map map;
    try {
        // Parses the entire line again, options already seen by the first pass included.
        po::store(po::parse_command_line(argc, argv, desc), map);
    } catch (const po::error&) {
        throw std::runtime_error("Error in Legacy options \n");
    }

    // Simulation takes precedence: the desktop, repository and config-file options are then not
    // read, and source stays None.
    if (map["simulate-crash"].as<bool>()) {
        m_commandOptions.command = CommandType::SimulateCrash;
        m_simulateCrashOptions = std::make_unique<SimulateCrashOptions>();
        if (map.count("min-crash-size")) {
            const int size = map["min-crash-size"].as<int>();
            // The bound itself is accepted. This po::error is thrown outside the try block above,
            // so it keeps its text; it carries no option name and reaches the constructor's
            // general handler.
            if (size < kLegacyMinCrashSizeKB)
                throw po::error("'min-crash-size' must be larger than " + std::to_string(kLegacyMinCrashSizeKB) + " Kilobytes\n");
            m_simulateCrashOptions->minCrashSizeKB = std::uint64_t(size);
        }
        return;
    }

    m_commandOptions.command = CommandType::SendCrashes;
    // The legacy form has no switch against full dumps, so they are always allowed.
    m_sendCrashesOptions = std::make_unique<bool>(true);
    // Repository options are read only with --desktop and config-file only without it. For a
    // server no desktop record is created, so GetDesktopOptions throws afterwards, unlike after
    // the send-crashes command.
    if (map["desktop"].as<bool>()) {
        m_desktopOptions = std::make_unique<DesktopOptions>();
        m_commandOptions.source = SourceType::Desktop;
        if (map.count("repository-path"))
            m_desktopOptions->repositoryPath = TPath(Text(map, "repository-path"));
        if (map.count("repository-language"))
            m_desktopOptions->repositoryLanguage = Text(map, "repository-language");
    } else {
        m_commandOptions.source = SourceType::Server;
        if (map.count("config-file"))
            m_commandOptions.configFile = TPath(Text(map, "config-file"));
    }
}

// True when full dumps may be uploaded. Available after send-crashes and after a legacy line that
// does not simulate a crash; otherwise it throws.
const bool& OptionsParser::GetSendCrashesOptions() const
{
    return Required(m_sendCrashesOptions, "SendCrashes");
}

// Filled by the send-logs command alone; the legacy form has no counterpart.
const SendLogsOptions& OptionsParser::GetSendLogsOptions() const
{
    return Required(m_sendLogsOptions, "SendLogs");
}

// Available after send-crashes, simulate-crash, write-dump and a legacy line with --desktop that
// does not simulate a crash.
const DesktopOptions& OptionsParser::GetDesktopOptions() const
{
    return Required(m_desktopOptions, "Desktop");
}

// Available after simulate-crash, write-dump and the legacy --simulate-crash switch.
const SimulateCrashOptions& OptionsParser::GetSimulateCrashOptions() const
{
    return Required(m_simulateCrashOptions, "SimulateCrash");
}

std::string OptionsParser::ExecutableName() const
{
    // Building a std::string from a null pointer is undefined, so a missing name gives an empty
    // string.
    return m_executableName ? std::string(m_executableName) : std::string();
}

// Built from the same descriptions the parser uses, so a changed option shows up here by itself.
// It depends on nothing but the executable name, which lets the constructor call it after a parse
// that failed halfway. The hidden and legacy groups are left out.
std::string OptionsParser::HelpMessage() const
{
    const std::string exe = ExecutableName();
    std::ostringstream help;
    help << CommandOptionsDescription() << "\n";
    help << SendCrashesOptionsDescription() << "\n";
    help << SendLogsOptionsDescription() << "\n";
    help << SimulateCrashOptionsDescription() << "\n";
    help << MetadataOptionsDescription() << "\n";
    help << ConfigOverridesDescription() << "\n";
    help << "=============\nExamples:\n=============\n";

    // The examples take command and option names from the key constants, so a renamed key cannot
    // leave them out of date.
    const std::string sendCrashes = "Find and send crashes example:\n\t" + exe + " --command " + CommandSendCrashesKey + " --" +
                                    ConfigFileKey + " qorcrashreporter.yml \n";
    const std::string sendLogs = "Send Logs examples:\n\t" + exe + " --command " + CommandSendLogsKey + " --" + LogsTypeKey +
                                 " application --" + ZippedLogsPathKey + " logs.zip --" + EmailAddressKey +
                                 " user@example.com --" + SupportCaseNumberKey + " 123456789\n\t" + exe + " --command " +
                                 CommandSendLogsKey + " --" + LogsTypeKey + " upgrade --" + ZippedLogsPathKey + " logs.zip --" +
                                 PodIdKey + " 617F3C92-265F-11EC-B286-6C0B84AAADED --" + DomainNameKey + " example.com\n";
    const std::string simulate = "Simulate Crash example:\n\t" + exe + " --command " + CommandSimulateCrashKey + "\n";
    help << sendCrashes << "\n" << sendLogs << "\n" << simulate << "\n";
    return help.str();
}

} // namespace QorErrorReporting
