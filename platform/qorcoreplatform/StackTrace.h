#pragma once
// Call stacks for log events.

#include "qorsys/TString.h"

#include <map>

// The calling thread's stack as log fields: "stack" holds one frame per line,
// innermost first (this function's own frame left out). With `symbolsOnly` set
// the frames are the symbol names alone, without addresses.
std::map<TString, TString> CaptureStackTraceForLogging(bool symbolsOnly);
