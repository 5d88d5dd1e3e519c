#pragma once
// Connection attributes: attribute name to value. The attribute "class" holds the
// connection class name.

#include "qorsys/TString.h"

#include <unordered_map>

using AttributeMap = std::unordered_map<TString, TString>;

// The value of `key`; empty when the map has no such attribute.
inline TString LookupString(const AttributeMap& attributes, const TString& key)
{
    auto it = attributes.find(key);
    return it == attributes.end() ? TString() : it->second;
}
