// A second source file with its own copies of the option keys.
#include "qorcore/AppOptions.h"

const TString& LogLevelKeyFromOtherUnit()
{
    return AppOptions::LogLevel;
}
