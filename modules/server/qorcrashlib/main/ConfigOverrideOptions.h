#pragma once
// The configuration overrides given on the command line. An empty field was not given.

#include "qorsys/TString.h"

namespace QorErrorReporting {

struct ConfigOverrideOptions {
    // "true", "false" or empty.
    TString deleteCompletedDumps;
    TString productEdition;
    // The option's text unchanged; parsed like the configured dump-directory list.
    TString crashDumpDirectories;

    bool operator==(const ConfigOverrideOptions&) const = default;
};

} // namespace QorErrorReporting
