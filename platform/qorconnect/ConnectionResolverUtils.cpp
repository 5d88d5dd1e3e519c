/*
 * Builds the text on each call from the current AppConfig title, a space and the product version.
 */
#include "qorconnect/ConnectionResolverUtils.h"

#include "qorcore/AppConfig.h"
#include "qorcore/AppPaths.h"

namespace Connect {

TString ConnectionResolverUtils::GetProductNameForClientInfo()
{
    return AppConfig::GetInstance().GetAppTitle(0) + u" " + GetAppProductVersion(false);
}

} // namespace Connect
