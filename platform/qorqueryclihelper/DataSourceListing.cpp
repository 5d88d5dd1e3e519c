/*
 * Runs the data-source registration without a factory or overrides and returns the registered
 * class names as standard strings.
 */
#include "qorqueryclihelper/DataSourceListing.h"

#include "qormixins/RegisterDataSources.h"
#include "qormixins/RegistrationContext.h"
#include "qorsys/StartupTrace.h"

std::vector<std::string> RunDataSourceRegistration()
{
    StartupTrace::Scope trace("RegisterDataSources::Execute");
    RegisterDataSources registration;
    // The default context uses the process-wide registry, so classes registered earlier are listed
    // too.
    Connect::RegistrationContext context;
    registration.Execute(context);
    std::vector<std::string> classes;
    for (const TString& name : context.GetRegistry().RegisteredClasses())
        classes.push_back(name.toStdString());
    return classes;
}
