#include "qorqueryclihelper/DataSourceListing.h"

#include "qorsys/StartupTrace.h"

std::vector<std::string> RunDataSourceRegistration()
{
    StartupTrace::Scope trace("RegisterDataSources::Execute");
    // PENDING: the platform's registration (RegisterDataSources with its registration
    // context and registry) joins here when it is built.
    return {};
}
