#pragma once
// The metadata record of a logs package: the customer's details of the upload.
// JSON: {"type":"CustomerUploadDetails","data":{"LogsType":...,"SupportCaseNumber":...,
// "EmailAddress":...,"PodId":...,"DomainName":...}}.

#include "LogsType.h"
#include "PackageMetadata.h"
#include "qorcoreplatform/TUUID.h"

namespace QorErrorReporting {

class LogPackageMetadata : public PackageMetadata {
public:
    LogPackageMetadata(LogsType logsType, const TString& supportCaseNumber, const TString& emailAddress,
                       const TUUID& podId, const TString& domainName);
    // Members are matched ignoring case; unknown ones are skipped. A value that is
    // not an object, or a known member that is not a string, throws Json::TypeError;
    // a logs type that names none of the five throws QorvaneException.
    explicit LogPackageMetadata(const Json::Value& json);

    // Reads the "data" object.
    void LoadNestedData(const Json::Value& data);
    // Throws QorvaneException "Unknown logs type" for a logs type outside the five.
    Json::Value ToJson() const override;

    TString GetSupportCaseNumber() const { return m_supportCaseNumber; }
    TString GetEmailAddress() const { return m_emailAddress; }

private:
    LogsType m_logsType = LogsType::Application;
    TString m_supportCaseNumber;
    TString m_emailAddress;
    TUUID m_podId;
    TString m_domainName;
};

} // namespace QorErrorReporting
