#include "RelatedCrashPackages.h"

#include "EnumNames.h"
#include "Logger.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <algorithm>

namespace QorErrorReporting {

namespace {

// |delta| without overflow, also for the most negative value.
std::uint64_t Distance(std::int64_t delta)
{
    return delta < 0 ? std::uint64_t(0) - std::uint64_t(delta) : std::uint64_t(delta);
}

} // namespace

RelatedCrashPackages::RelatedCrashPackages(const TString& processName, std::uint64_t processId,
                                           std::int64_t crashTimestamp)
    : m_processName(processName), m_processId(processId), m_crashTimestamp(crashTimestamp)
{
}

void RelatedCrashPackages::Add(const TString& packageName, const TString& packageType, const TString& processName,
                               std::uint64_t processId, std::int64_t crashTimestamp, const TString& crashCorrelationId)
{
    if (processName != m_processName || processId != m_processId)
        ThrowLogicException(__FILE__, __LINE__,
                            u"Attempting to add a related crash that does not have the same process name and pid.");
    // Timestamps come from manifests that crashed processes may have written: the
    // difference wraps instead of overflowing.
    const auto delta = std::int64_t(std::uint64_t(crashTimestamp) - std::uint64_t(m_crashTimestamp));
    m_packages.push_back(std::make_shared<RelatedCrashPackage>(packageName, packageType, crashCorrelationId, delta));
}

Json::Object RelatedCrashPackages::ToJson() const
{
    auto nearest = m_packages;
    // Equally near crashes keep their order of addition, so the list does not change
    // from one run to the next.
    std::stable_sort(nearest.begin(), nearest.end(), [](const auto& a, const auto& b) {
        return Distance(a->GetTimeDeltaInSeconds()) < Distance(b->GetTimeDeltaInSeconds());
    });
    if (nearest.size() > m_maxRelatedPackages) {
        Logger::Log(TLog::Warn, TFormat(u"Number of related packages exceeds the max count %1. Limiting the related "
                                        u"packages captured in the manifest",
                                        TString::number(m_maxRelatedPackages)));
        nearest.resize(m_maxRelatedPackages);
    }
    Json::Value entries = Json::Value::array();
    for (const auto& package : nearest)
        entries.push_back(Json::Value(package->ToJson()));
    Json::Object object;
    object.emplace(EnumNames::NameOf(s_relatedCrashParamNamesMap, RelatedCrashParam::PackagesWithSameProcessNameAndPid)
                       .toStdString(),
                   std::move(entries));
    return object;
}

} // namespace QorErrorReporting
