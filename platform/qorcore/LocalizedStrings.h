#pragma once
// The platform's localized message patterns, by 32-bit string identifier.

#include "qorsys/TFormat.h"

#include <cstdint>

using StringId = std::uint32_t;

// The pattern of a message ("%1".."%n" placeholders); an unknown identifier gives a
// pattern that names the identifier, so a message is never silently empty.
TFormatString LookupTFmtStr(StringId id);
