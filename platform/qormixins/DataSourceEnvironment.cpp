/*
 * Runs each set-up step of the database clients once per process and traces it. Every function has
 * its own static flag, so one step never suppresses another.
 */
#include "qormixins/DataSourceEnvironment.h"

#include "qorsys/StartupTrace.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Records `name` the first time `flag` is passed.
void Once(std::once_flag& flag, const char* name)
{
    // Threads that arrive during the first call wait until it has finished. If recording throws,
    // the flag stays unset and the next call tries again.
    std::call_once(flag, [name] { StartupTrace::Record(std::string("+ ") + name); });
}

} // namespace

void SetupExternalProtocolEnvironment(int driverBitness, const TString& driverPath)
{
    static std::once_flag flag;
    // The first call's bitness and path are the ones recorded; later arguments are ignored.
    std::call_once(flag, [&] {
        StartupTrace::Record("+ ExternalProtocolEnvironment bitness " + std::to_string(driverBitness) + " '" +
                             driverPath.toStdString() + "'");
    });
}

bool SetupOracleEnvironment()
{
    static std::once_flag flag;
    Once(flag, "OracleEnvironment");
    return true;
}

bool SetupVerticaEnvironment()
{
    static std::once_flag flag;
    Once(flag, "VerticaEnvironment");
    return true;
}

void SetupEssbaseEnvironmentVariables()
{
    static std::once_flag flag;
    Once(flag, "EssbaseEnvironmentVariables");
}

void SetupVerticaEnvironmentVariables()
{
    static std::once_flag flag;
    Once(flag, "VerticaEnvironmentVariables");
}

void SetupOracleEnvironmentVariables()
{
    static std::once_flag flag;
    // The final 0 passed to setenv is what keeps an NLS_LANG that already exists.
    std::call_once(flag, [] {
        ::setenv("NLS_LANG", ".AL32UTF8", 0);
        StartupTrace::Record("+ OracleEnvironmentVariables");
    });
}

void SetupExternalProtocolEnvironmentVariables()
{
    static std::once_flag flag;
    Once(flag, "ExternalProtocolEnvironmentVariables");
}
