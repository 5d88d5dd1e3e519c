/*
 * Turns one related crash into the JSON object that RelatedCrashPackages::ToJson puts into its
 * list. The keys come from the name map, which that class also uses for the key of the list
 * itself, so changing a name here changes the written format.
 */
#include "RelatedCrashPackage.h"

#include "EnumNames.h"

namespace QorErrorReporting {

// Filled during dynamic initialization: a static initializer in another source file must not rely
// on it being ready.
const std::map<RelatedCrashParam, TString> s_relatedCrashParamNamesMap = {
    {RelatedCrashParam::Unspecified, u"Unspecified"},
    {RelatedCrashParam::PackagesWithSameProcessNameAndPid, u"packages-with-same-process-name-and-pid"},
    {RelatedCrashParam::PackageName, u"package-name"},
    {RelatedCrashParam::PackageType, u"package-type"},
    {RelatedCrashParam::CrashCorrelationId, u"crash-correlation-id"},
    {RelatedCrashParam::TimeDeltaInSeconds, u"time-delta-in-seconds"},
};

namespace {

std::string KeyText(RelatedCrashParam param)
{
    return EnumNames::NameOf(s_relatedCrashParamNamesMap, param).toStdString();
}

void AddToJson(Json::Object& object, RelatedCrashParam param, const TString& value)
{
    object.emplace(KeyText(param), value.toStdString());
}

} // namespace

RelatedCrashPackage::RelatedCrashPackage(const TString& packageName, const TString& packageType,
                                         const TString& crashCorrelationId, std::int64_t timeDeltaInSeconds)
    : m_packageName(packageName), m_packageType(packageType), m_crashCorrelationId(crashCorrelationId),
      m_timeDeltaInSeconds(timeDeltaInSeconds)
{
}

Json::Object RelatedCrashPackage::ToJson() const
{
    Json::Object object;
    AddToJson(object, RelatedCrashParam::PackageName, m_packageName);
    AddToJson(object, RelatedCrashParam::PackageType, m_packageType);
    AddToJson(object, RelatedCrashParam::CrashCorrelationId, m_crashCorrelationId);
    // Added directly because AddToJson writes texts and this stays a number: a crash at 1000
    // related to one at 1090 is written as -90.
    object.emplace(KeyText(RelatedCrashParam::TimeDeltaInSeconds), m_timeDeltaInSeconds);
    return object;
}

} // namespace QorErrorReporting
