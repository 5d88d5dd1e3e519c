#pragma once
// The crash reporter's reader of its flat configuration file: one "key: value" per
// line. Nothing else of YAML (lists, nesting, quoting, multi-line values) is understood.

#include "qorsys/TString.h"

#include <unordered_map>

namespace QorErrorReporting::Yaml {

class Hash : public std::unordered_map<TString, TString> {
public:
    bool has_key(const TString& key) const { return find(key) != end(); }
};

// Lines that start with "---" or "#" are skipped (comments only in the first column).
// A line is used only when the separator ": " splits it into exactly two parts; key
// and value are trimmed, and a later line replaces an earlier one of the same key.
// Any other line is ignored without a message.
Hash YamlToHash(const TString& text);

} // namespace QorErrorReporting::Yaml
