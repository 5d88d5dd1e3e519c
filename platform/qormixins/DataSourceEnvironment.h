#pragma once
// The process environment of the database clients and of the external-protocol
// layer. Each set-up runs once per process; a second call changes nothing and gives
// the first call's result.

#include "qorsys/TString.h"

// Prepares the external-protocol layer for drivers of `driverBitness` (1: the
// process's own) found under `driverPath` (empty: the drivers directory).
void SetupExternalProtocolEnvironment(int driverBitness, const TString& driverPath);
// True when the client's environment is ready.
bool SetupOracleEnvironment();
bool SetupVerticaEnvironment();

// The variables that the clients read at load time. A variable the user already
// set is left as it is.
void SetupEssbaseEnvironmentVariables();
void SetupVerticaEnvironmentVariables();
// NLS_LANG=".AL32UTF8": the client exchanges text as UTF-8.
void SetupOracleEnvironmentVariables();
void SetupExternalProtocolEnvironmentVariables();
