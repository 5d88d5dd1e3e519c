#pragma once
// Makes the client that runs "send-crashes" or "send-logs". The driver holds a client
// only for its one Run.

#include "IErrorReportingClient.h"
#include "LogsType.h"
#include "qorcoreplatform/TPath.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/TString.h"

#include <memory>

class ErrorReportingClientFactory {
public:
    ErrorReportingClientFactory() = delete;

    // `uploadFullDumps`: whether packages with full dumps may be uploaded.
    // `configFile`: the configuration file given on the command line (empty: none).
    static std::shared_ptr<QorErrorReporting::IErrorReportingClient> CreateCrashUploadingClient(
        bool& uploadFullDumps, const TString& configFile);

    static std::shared_ptr<QorErrorReporting::IErrorReportingClient> CreateZippedLogsUploadingClient(
        QorErrorReporting::LogsType logsType, const TPath& zippedLogsFile, const TString& emailAddresses,
        const TString& supportCaseNumber, const TUUID& podId, const TString& domainName, const TString& configFile);
};
