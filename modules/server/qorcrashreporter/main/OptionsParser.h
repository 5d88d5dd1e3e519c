#pragma once
// The command line of qorcrashreporter. All parsing happens in the constructor: a
// first, tolerant pass over the shared options finds the command, a second, strict
// pass parses what is left against that command's options only. A command line
// without "--command" is read in the older form of the program. Every error throws
// std::runtime_error whose text ends with a newline, the help text and a newline,
// so the caller only prints what().

#include "CommandOptions.h"
#include "ConfigOverrideOptions.h"
#include "DesktopOptions.h"
#include "MetadataOptions.h"
#include "SendLogsOptions.h"
#include "SimulateCrashOptions.h"

#include <memory>
#include <string>
#include <vector>

namespace QorErrorReporting {

class OptionsParser {
public:
    // `argv` must outlive the parser: the executable name is kept as argv[0].
    OptionsParser(int argc, const char* const* argv);

    const CommandOptions& GetCommandOptions() const { return m_commandOptions; }
    const MetadataOptions& GetMetadataOptions() const { return m_metadataOptions; }
    const ConfigOverrideOptions& GetConfigOverrideOptions() const { return m_configOverrideOptions; }

    // The records of one command; each throws std::runtime_error "... options were
    // not specified by user." when the command line did not make it.
    // The send-crashes record: whether packages with full dumps may be uploaded.
    const bool& GetSendCrashesOptions() const;
    const SendLogsOptions& GetSendLogsOptions() const;
    const DesktopOptions& GetDesktopOptions() const;
    const SimulateCrashOptions& GetSimulateCrashOptions() const;

    // argv[0] as the program was called.
    std::string ExecutableName() const;
    // The option groups of every command and examples that name the program as called.
    std::string HelpMessage() const;

    void ParseSendCrashesOptions(const std::vector<std::string>& tokens);
    void ParseSendLogsOptions(const std::vector<std::string>& tokens);
    void ParseSimulateCrashOptions(const std::vector<std::string>& tokens);
    void ParseLegacyOptions(int argc, const char* const* argv);

private:
    void Parse(int argc, const char* const* argv);

    const char* m_executableName;
    CommandOptions m_commandOptions;
    MetadataOptions m_metadataOptions;
    ConfigOverrideOptions m_configOverrideOptions;
    std::unique_ptr<bool> m_sendCrashesOptions;
    std::unique_ptr<SendLogsOptions> m_sendLogsOptions;
    std::unique_ptr<DesktopOptions> m_desktopOptions;
    std::unique_ptr<SimulateCrashOptions> m_simulateCrashOptions;
};

} // namespace QorErrorReporting
