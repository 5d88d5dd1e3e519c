#pragma once
// Authentication options of connection classes. The values are the platform's
// numbers; the texts by which a class names an option are the class's own.

#include "qorsys/TString.h"

#include <cstdint>
#include <map>

namespace AuthenticationEnums {
// A 32-bit option number, written AuthOption{7}.
enum class AuthOption : std::int32_t {};
} // namespace AuthenticationEnums

// A class's supported options with its text for each, ordered by option value.
using AuthOptionMap = std::map<AuthenticationEnums::AuthOption, TString>;
