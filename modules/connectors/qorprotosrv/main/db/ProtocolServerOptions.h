#pragma once
// The protocol server's command line. Option names are compared without regard to
// case; only "-D" or "/D" with an upper-case D starts a definition. A valued option
// takes the next argument verbatim and consumes it; as the last argument it takes
// nothing and is ignored, as is any argument that names no option.

#include "qorcore/AppOptions.h"
#include "qorsys/TString.h"

#include <vector>

class ProtocolServerOptions {
public:
    // Parses `args` (args[0] is the program and is skipped). Definitions go into
    // `options`, except "-DOverride=..." whose feature overrides are applied at once, as
    // are "-test", "-needs_qt", "-wdc_wlm", "-qorvane_kitrel_desktop", "-is_online" and
    // "-is_zelmora" (on AppConfig). Everything else is only kept here.
    void Parse(const std::vector<TString>& args, AppOptions::Map& options);

    TString repositoryPath;     // -rpath
    TString repositoryLanguage; // -rlang
    TString callback;           // -c
    TString languageCode;       // -lc
    TString listen;             // -s
    TString driversDirectory;   // -drivers
    TString proxyPublicKey;     // -pubkey
    int edition = 1;            // -e
    unsigned maxLogFiles = 1024; // -max_logfiles; 0 keeps all
    bool noLogTruncation = false; // -nlt
    bool srm = false;           // -srm (its value is skipped)

private:
    static void Define(const TString& argument, AppOptions::Map& options);
};
