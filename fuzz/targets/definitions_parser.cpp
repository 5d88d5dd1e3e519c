// The definitions ("-DKey=Value") on the command lines of qorquerycli (the platform's
// parser) and qorprotosrv (the server's own options). Input: the arguments after the
// program name, one per line. Errors are collected or ignored, never thrown.

#include "FuzzSupport.h"
#include "ProtocolServerOptions.h"
#include "qorcore/AppConfig.h"
#include "qorcore/QorvaneCmdLine.h"
#include "qorcoredata/FeatureFlags.h"

#include <list>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments{"program"};
    if (size > 0)
        for (const std::string_view piece : qorfuzz::Split(qorfuzz::AsText(data, size), "\n"))
            arguments.emplace_back(piece);

    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::list<TString> errors;
    const AppOptions::Map defined = QorvaneCmdLine::ParseCmdLine(int(arguments.size()), argv.data(), errors);
    for (const auto& [key, value] : defined.GetAll()) {
        const TString shown = QorvaneCmdLine::MaskSecretArgument(key + u"=" + value);
        (void)shown;
    }

    std::vector<TString> args;
    for (const std::string& argument : arguments)
        args.push_back(TString::fromStdString(argument));
    ProtocolServerOptions options;
    AppOptions::Map map;
    options.Parse(args, map);

    // The server's flags and feature overrides act on process-wide state.
    FeatureFlags::GetMutable().ResetAll();
    return 0;
}
