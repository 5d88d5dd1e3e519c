#pragma once
// "send-logs": uploads one zip of logs that the user names, as a logs package with the
// user's details, then deletes the package's files (never the user's zip). A failure
// passes to the driver. Before a new package is made, the encrypted copies that earlier
// logs packages left (a failed or killed run) are removed; a package that another run
// is sending at the same time is left alone (see PackageManager::ForEachEarlierLogsPackage).

#include "IErrorReportingClient.h"
#include "LogsType.h"
#include "UploadClient.h"
#include "qorcoreplatform/TPath.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/TString.h"

namespace QorErrorReporting {

class LogsUploadClient : public IErrorReportingClient, public UploadClient {
public:
    LogsUploadClient(LogsType logsType, const TPath& zippedLogsFile, const TString& emailAddress,
                     const TString& supportCaseNumber, const TUUID& podId, const TString& domainName,
                     const TPath& configFile);
    ~LogsUploadClient() override;

    // Throws "Unable to open file '...'" when the zip does not exist, before anything else.
    void Run() override;

private:
    // Deletes the encrypted zip (a partial one included), the encryption record and the
    // progress record of every logs package an earlier run left.
    void RemoveEarlierEncryptedCopies() const;

    LogsType m_logsType;
    TPath m_zippedLogsFile;
    TString m_emailAddress;
    TString m_supportCaseNumber;
    TUUID m_podId;
    TString m_domainName;
};

} // namespace QorErrorReporting
