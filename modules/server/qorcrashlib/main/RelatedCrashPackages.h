#pragma once
// The other crash packages of one crashed process (same process name and pid), kept
// for one crash package and written into its manifest, nearest crashes first.

#include "Json.h"
#include "RelatedCrashPackage.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace QorErrorReporting {

class RelatedCrashPackages {
public:
    static constexpr std::uint32_t kDefaultMaxRelatedPackages = 20;

    RelatedCrashPackages(const TString& processName, std::uint64_t processId, std::int64_t crashTimestamp);

    // Appends the crash of another package. Throws LogicException when its process
    // name (compared exactly) or pid is not this list's.
    void Add(const TString& packageName, const TString& packageType, const TString& processName,
             std::uint64_t processId, std::int64_t crashTimestamp, const TString& crashCorrelationId);
    // How many entries ToJson writes (the nearest ones); 20 unless set.
    void SetMaxRelatedPackages(std::uint32_t maxRelatedPackages) { m_maxRelatedPackages = maxRelatedPackages; }
    // {"packages-with-same-process-name-and-pid": [...]}, nearest first; logs a
    // warning when entries are left out.
    Json::Object ToJson() const;

private:
    TString m_processName;
    std::uint64_t m_processId;
    std::int64_t m_crashTimestamp;
    std::uint32_t m_maxRelatedPackages = kDefaultMaxRelatedPackages;
    std::vector<std::shared_ptr<RelatedCrashPackage>> m_packages;
};

} // namespace QorErrorReporting
