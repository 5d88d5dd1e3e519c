#pragma once
// One entry of a crash's related-crash list: another crash package of the same
// process name and pid, and how many seconds after this crash it happened (negative
// when it happened before).

#include "Json.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <map>

namespace QorErrorReporting {

// The JSON keys of related-crash lists.
enum class RelatedCrashParam : std::int32_t {
    Unspecified = 0,
    PackagesWithSameProcessNameAndPid = 1,
    PackageName = 2,
    PackageType = 3,
    CrashCorrelationId = 4,
    TimeDeltaInSeconds = 5,
};

extern const std::map<RelatedCrashParam, TString> s_relatedCrashParamNamesMap;

class RelatedCrashPackage {
public:
    RelatedCrashPackage(const TString& packageName, const TString& packageType, const TString& crashCorrelationId,
                        std::int64_t timeDeltaInSeconds);

    std::int64_t GetTimeDeltaInSeconds() const { return m_timeDeltaInSeconds; }
    // {"package-name","package-type","crash-correlation-id","time-delta-in-seconds"}.
    Json::Object ToJson() const;

private:
    TString m_packageName;
    TString m_packageType;
    TString m_crashCorrelationId;
    std::int64_t m_timeDeltaInSeconds;
};

} // namespace QorErrorReporting
