// The command line of qorcrashreporter. Input: the arguments after the program name,
// one per line. Every way to fail is a std::runtime_error that carries the help text.

#include "FuzzSupport.h"
#include "OptionsParser.h"

#include <stdexcept>
#include <string>
#include <vector>

using QorErrorReporting::OptionsParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments{"qorcrashreporter"};
    if (size > 0)
        for (const std::string_view piece : qorfuzz::Split(qorfuzz::AsText(data, size), "\n"))
            arguments.emplace_back(piece);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    try {
        const OptionsParser parser(int(arguments.size()), argv.data());
        (void)parser.GetCommandOptions();
        (void)parser.GetMetadataOptions();
        (void)parser.GetConfigOverrideOptions();
        for (const auto& record : {+[](const OptionsParser& p) { (void)p.GetSendCrashesOptions(); },
                                   +[](const OptionsParser& p) { (void)p.GetSendLogsOptions(); },
                                   +[](const OptionsParser& p) { (void)p.GetDesktopOptions(); },
                                   +[](const OptionsParser& p) { (void)p.GetSimulateCrashOptions(); }}) {
            try {
                record(parser);
            } catch (const std::runtime_error&) {
                // the command line made another command's record
            }
        }
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        if (text.empty() || text.back() != '\n')
            qorfuzz::Finding("a command-line error does not end with the help text and a newline: " + text);
    }
    return 0;
}
