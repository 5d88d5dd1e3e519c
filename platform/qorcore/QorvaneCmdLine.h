#pragma once
// The platform's command-line parser for the query runner: every argument after the
// program name defines an application option as "-DKey" (the key set with empty text)
// or "-DKey=Value". Any other argument is an error.

#include "qorcore/AppOptions.h"
#include "qorsys/TString.h"

#include <list>

class QorvaneCmdLine {
public:
    // The options that argv[1..argc-1] define; a later definition of a key replaces
    // an earlier one. Each argument that defines nothing adds one text to `errors`, in
    // argument order, naming the argument; the other arguments still count.
    static AppOptions::Map ParseCmdLine(int argc, char** argv, std::list<TString>& errors);

    // `argument` as it may be logged: the value of a "Key=Value" argument whose key
    // holds "password", "secret", "token" or "credential" (any case) becomes "***".
    static TString MaskSecretArgument(const TString& argument);
};
