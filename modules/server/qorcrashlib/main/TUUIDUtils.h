#pragma once
// UUIDs from the 32 hexadecimal digits that crash names carry.

#include "qorcoreplatform/TUUID.h"
#include "qorsys/TString.h"

namespace TUUIDUtils {

// The UUID of the first 32 word characters in a row anywhere in `text`, read as
// 8-4-4-4-12 digits; the null UUID when there is no such run or it is not hexadecimal.
TUUID TuuidFromString(const TString& text);

} // namespace TUUIDUtils
