#pragma once
// Makes the client of one "send-crashes" or "send-logs" run. Making a client does all of
// the run's set-up (configuration, test pause, package manager, key download), so every
// failure of it leaves the factory; the driver holds the client only for its one Run.

#include "IErrorReportingClient.h"
#include "LogsType.h"
#include "qorcoreplatform/TPath.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/TString.h"

#include <memory>

namespace QorErrorReporting {

class ErrorReportingClientFactory {
public:
    ErrorReportingClientFactory() = delete;

    // `uploadFullDumps`: whether packages with full dumps may be uploaded.
    // `configFile`: the configuration file given on the command line (empty: none).
    static std::shared_ptr<IErrorReportingClient> CreateCrashUploadingClient(const bool& uploadFullDumps,
                                                                             const TString& configFile);

    static std::shared_ptr<IErrorReportingClient>
    CreateZippedLogsUploadingClient(LogsType logsType, const TPath& zippedLogsFile, const TString& emailAddress,
                                    const TString& supportCaseNumber, const TUUID& podId, const TString& domainName,
                                    const TString& configFile);
};

} // namespace QorErrorReporting
