/*
 * Feeds the platform's connection classes into a registration context, working from a fixed list
 * of names. Execute drives it: RegisterAll runs four virtual steps, then comes the plug-in step if
 * the context allows it, then the RegisterAll of the extra object, if one is installed. Steps with
 * empty bodies add nothing here but can be overridden.
 */
#include "qormixins/RegisterDataSources.h"

#include "qormixins/BuiltinProvider.h"

#include <atomic>

RegisterDataSources* RegisterDataSources::extraDataSources = nullptr;

namespace {
std::atomic<int> g_optionRegistrations{0};
} // namespace

void RegisterDataSources::RegisterDataSourceOptions()
{
    ++g_optionRegistrations;
}

int RegisterDataSources::DataSourceOptionsRegistrationCount()
{
    return g_optionRegistrations.load();
}

bool RegisterDataSources::RegisterAll(Connect::IRegistrationContext& context)
{
    RegisterDefaults(context);
    RegisterDataDrivenCustomizations(context);
    RegisterOAuthServiceClients(context);
    RegisterLegacyMethods();
    // No step returns a status, so reaching this line means success; a failure leaves as an
    // exception.
    return true;
}

void RegisterDataSources::RegisterDefaults(Connect::IRegistrationContext& context)
{
    // Each class gets a provider object of its own, not a shared one.
    for (const TString& name : BuiltinClassNames())
        context.AddPlatformProvider(name, makeRefCnt<Connect::BuiltinProvider>());
}

void RegisterDataSources::RegisterDataDrivenCustomizations(Connect::IRegistrationContext&) {}
void RegisterDataSources::RegisterOAuthServiceClients(Connect::IRegistrationContext&) {}
void RegisterDataSources::RegisterLegacyMethods() {}
void RegisterDataSources::GetConnectorPlugins(Connect::IRegistrationContext&) {}

void RegisterDataSources::Execute(Connect::RegistrationContext& context)
{
    RegisterAll(context);
    if (!context.GetInternalConnectorsOnly())
        GetConnectorPlugins(context);
    // Calls RegisterAll and not Execute on the extra object, so its own plug-in step is not run.
    // The comparison with this keeps an object that is both executed and installed from
    // registering twice.
    if (extraDataSources && extraDataSources != this)
        extraDataSources->RegisterAll(context);
}

const std::vector<TString>& RegisterDataSources::BuiltinClassNames()
{
    // Built once, at the first call; the order here is the order in which RegisterDefaults adds
    // the classes.
    static const std::vector<TString> names = {
        u"amazon-s3",   u"athena",        u"athena_base",  u"aurora",           u"awshadoophive",
        u"bigquery",    u"chaos",         u"composite",    u"db2",              u"denodo",
        u"denormalized-cube", u"drill",   u"essbase",      u"exasolution",      u"google-analytics",
        u"googlebigquery", u"googlecloudsql", u"greenplum", u"hadoophive",      u"hive",
        u"hortonworkshadoophive", u"jdbc", u"kvs",         u"kvsreference",     u"maprhadoophive",
        u"marklogic",   u"monetdb",       u"mysql",        u"mysql_odbc",       u"netezza",
        u"odbc",        u"oracle",        u"postgres",     u"presto",           u"progressopenedge",
        u"redshift",    u"redshift_base", u"sapbw",        u"saphana",          u"sharepoint",
        u"snowflake",   u"spark",         u"splunk",       u"sqlserver",        u"sybasease",
        u"sybaseiq",    u"vectorwise",    u"vertica",      u"vrex",             u"zandor",
    };
    return names;
}
