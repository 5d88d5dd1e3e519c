#pragma once
// The platform's data-source registration: registers the platform's connection
// classes with a registration context, then runs the one further registration object
// that may be installed in extraDataSources.

#include "qormixins/RegistrationContext.h"

#include <vector>

class RegisterDataSources {
public:
    // The further registration object that Execute runs after the platform's own
    // registration; null while none is installed. Not owned.
    static RegisterDataSources* extraDataSources;

    // Registers the options of data-source connections with the application; may run
    // more than once.
    static void RegisterDataSourceOptions();
    // How often RegisterDataSourceOptions has run in this process.
    static int DataSourceOptionsRegistrationCount();

    virtual ~RegisterDataSources() = default;

    // The platform's object registers its own classes (the four steps below); a
    // further registration object registers its own. True when it registered.
    virtual bool RegisterAll(Connect::IRegistrationContext& context);
    // The platform's built-in connection classes, each with its built-in provider.
    virtual void RegisterDefaults(Connect::IRegistrationContext& context);
    // Classes described by customization files; this installation has none.
    virtual void RegisterDataDrivenCustomizations(Connect::IRegistrationContext& context);
    // OAuth service clients of the connection classes; this installation has none.
    virtual void RegisterOAuthServiceClients(Connect::IRegistrationContext& context);
    // Registration entry points of older connectors; this installation has none.
    virtual void RegisterLegacyMethods();
    // Connector plug-ins; this installation has none.
    virtual void GetConnectorPlugins(Connect::IRegistrationContext& context);

    // Runs the registration with `context`: this object's RegisterAll, the plug-ins
    // unless the context is limited to internal connectors, then extraDataSources'
    // RegisterAll. Exceptions pass to the caller; what was registered before stays.
    void Execute(Connect::RegistrationContext& context);

    // The connection classes that RegisterDefaults gives a built-in provider.
    static const std::vector<TString>& BuiltinClassNames();
};
