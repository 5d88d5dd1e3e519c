#pragma once
// The metadata record of a crash package: the host, domain and process of the crash.
// JSON: {"type":"cash-upload-metadata","data":{"host":...,"domain":...,"process":...}};
// every data key is written, empty or not.

#include "PackageMetadata.h"

namespace QorErrorReporting {

class CrashPackageMetadata : public PackageMetadata {
public:
    CrashPackageMetadata(const TString& hostName, const TString& domainName, const TString& processName);
    // Members are matched ignoring case; unknown ones are skipped. A value that is
    // not an object, or a known member that is not a string, throws Json::TypeError.
    explicit CrashPackageMetadata(const Json::Value& json);

    // Reads the "data" object.
    void LoadNestedData(const Json::Value& data);
    Json::Value ToJson() const override;

private:
    TString m_type; // as read; the written type is always the class's own
    TString m_hostName;
    TString m_domainName;
    TString m_processName;
};

} // namespace QorErrorReporting
