#pragma once
// Lookups in the name tables of the records' enumerations (std::map from value to
// name). Every table names its value 0, which stands in for what is not found.

#include "qorsys/TString.h"

#include <map>

namespace QorErrorReporting::EnumNames {

// The value's name; the name of value 0 for a value without one.
template <typename E>
TString NameOf(const std::map<E, TString>& table, E value)
{
    const auto found = table.find(value);
    return found != table.end() ? found->second : table.at(E{});
}

// The first value, in ascending order, whose name equals `name` ignoring case; 0 when none does.
template <typename E>
E ValueOf(const std::map<E, TString>& table, const TString& name)
{
    for (const auto& [value, text] : table)
        if (text.CompareNoCase(name) == 0)
            return value;
    return E{};
}

} // namespace QorErrorReporting::EnumNames
