#pragma once
// Splitting and joining texts at a separator.

#include "qorsys/TString.h"

#include <vector>

// The pieces of `text` between occurrences of `separator`, empty pieces included
// ("a==b" at "=" gives "a", "", "b"); an empty text gives no piece at all.
std::vector<TString> SplitString(const TString& text, const TString& separator);
// The pieces with `separator` between them.
TString JoinString(const std::vector<TString>& pieces, const TString& separator);
