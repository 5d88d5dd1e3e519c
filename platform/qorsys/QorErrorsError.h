#pragma once
// The error-site functions: each makes the QorvaneError of one site from its
// identifier and site name. They all come from the one table in QorErrorSites.def.

#include "qorsys/QorvaneError.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace QorErrorsError {

#define QOR_ERROR_SITE(fn, id, site) \
    inline QorvaneError fn() { return QorvaneError::MakeError(id, TStringCore(u"" site)); }
#include "qorsys/QorErrorSites.def"
#undef QOR_ERROR_SITE

namespace Detail {
inline constexpr std::array kIds = {
#define QOR_ERROR_SITE(fn, id, site) std::uint32_t(id),
#include "qorsys/QorErrorSites.def"
#undef QOR_ERROR_SITE
};
consteval bool IdsUnique()
{
    auto ids = kIds;
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}
static_assert(IdsUnique(), "two error sites share an identifier");
} // namespace Detail

} // namespace QorErrorsError
