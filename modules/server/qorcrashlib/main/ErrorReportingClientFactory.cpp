/*
 * Each call constructs a new client and returns it behind the shared IErrorReportingClient
 * interface, so the caller runs either kind the same way. Nothing is cached here, the caller
 * receives the first owning pointer, and an exception from a constructor passes through to the
 * caller uncaught.
 */
#include "ErrorReportingClientFactory.h"

#include "CrashUploadClient.h"
#include "LogsUploadClient.h"

namespace QorErrorReporting {

std::shared_ptr<IErrorReportingClient> ErrorReportingClientFactory::CreateCrashUploadingClient(const bool& uploadFullDumps,
                                                                                              const TString& configFile)
{
    return std::make_shared<CrashUploadClient>(uploadFullDumps, configFile);
}

std::shared_ptr<IErrorReportingClient> ErrorReportingClientFactory::CreateZippedLogsUploadingClient(
    LogsType logsType, const TPath& zippedLogsFile, const TString& emailAddress, const TString& supportCaseNumber,
    const TUUID& podId, const TString& domainName, const TString& configFile)
{
    return std::make_shared<LogsUploadClient>(logsType, zippedLogsFile, emailAddress, supportCaseNumber, podId,
                                              domainName, TPath(configFile));
}

} // namespace QorErrorReporting
