/*
 * Converts the upload details of a logs package between members and JSON. Reading walks the outer
 * object, hands its data member to LoadNestedData and turns the logs type text into an enum value
 * by its position in a name table. Writing uses the same table in the other direction, so the
 * table and LogsType must keep the same order.
 */
#include "LogPackageMetadata.h"

#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <array>

namespace QorErrorReporting {

namespace {

const TString s_TypeKey = u"type";
const TString s_DataKey = u"data";
const TString s_LogsMetadataType = u"CustomerUploadDetails";
const TString s_LogsTypeKey = u"LogsType";
const TString s_SupportCaseNumberKey = u"SupportCaseNumber";
const TString s_EmailAddressKey = u"EmailAddress";
const TString s_PodIdKey = u"PodId";
const TString s_DomainNameKey = u"DomainName";

// The texts of LogsType, in value order.
const std::array<TString, 5> s_logsTypeNames = {u"Application", u"Upgrade", u"ReproLogs", u"HealthCheck",
                                                u"DeploymentReview"};

} // namespace

LogPackageMetadata::LogPackageMetadata(LogsType logsType, const TString& supportCaseNumber, const TString& emailAddress,
                                       const TUUID& podId, const TString& domainName)
    : m_logsType(logsType),
      m_supportCaseNumber(supportCaseNumber),
      m_emailAddress(emailAddress),
      m_podId(podId),
      m_domainName(domainName)
{
}

// Members absent from the JSON keep their defaults: empty texts and LogsType::Application.
LogPackageMetadata::LogPackageMetadata(const Json::Value& json)
{
    for (const auto& [name, value] : Json::GetObject(json)) {
        if (Json::KeyIs(name, s_TypeKey))
            Json::GetString(value); // checked, not kept: the type is the class's own
        else if (Json::KeyIs(name, s_DataKey))
            LoadNestedData(value);
    }
}

// Fields are assigned as they are met, so when a later value throws, those already read stay
// changed in an existing object.
void LogPackageMetadata::LoadNestedData(const Json::Value& data)
{
    for (const auto& [name, value] : Json::GetObject(data)) {
        // The three plain text members share one assignment through this pointer. A null pointer
        // sends the name on to the members that need conversion, and an unknown name then matches
        // nothing.
        TString* field = Json::KeyIs(name, s_SupportCaseNumberKey) ? &m_supportCaseNumber
                         : Json::KeyIs(name, s_EmailAddressKey)    ? &m_emailAddress
                         : Json::KeyIs(name, s_DomainNameKey)      ? &m_domainName
                                                                   : nullptr;
        if (field) {
            *field = TString::fromStdString(Json::GetString(value));
        } else if (Json::KeyIs(name, s_PodIdKey)) {
            m_podId = TUUID(TString::fromStdString(Json::GetString(value)));
        } else if (Json::KeyIs(name, s_LogsTypeKey)) {
            const TString text = TString::fromStdString(Json::GetString(value));
            std::size_t i = 0;
            // The index of the matching name becomes the enum value: "healthcheck" matches entry 3
            // and gives LogsType::HealthCheck. Running off the end means no name matched.
            while (i < s_logsTypeNames.size() && s_logsTypeNames[i].CompareNoCase(text) != 0)
                ++i;
            if (i == s_logsTypeNames.size())
                throw QorvaneException(TFormat(u"Unexpected logs type: %1", text));
            m_logsType = static_cast<LogsType>(i);
        }
    }
}

Json::Value LogPackageMetadata::ToJson() const
{
    // A negative enum value turns into a very large unsigned number here, so the single upper
    // bound check below rejects it too.
    const auto type = static_cast<std::size_t>(m_logsType);
    if (type >= s_logsTypeNames.size())
        throw QorvaneException(u"Unknown logs type");

    Json::Value data = Json::Value::object();
    data[s_LogsTypeKey.toStdString()] = s_logsTypeNames[type].toStdString();
    data[s_SupportCaseNumberKey.toStdString()] = m_supportCaseNumber.toStdString();
    data[s_EmailAddressKey.toStdString()] = m_emailAddress.toStdString();
    // The id is written in hyphenated form and parsed back from text by LoadNestedData.
    data[s_PodIdKey.toStdString()] = m_podId.ToString(TUUIDFormatHyphenated).toStdString();
    data[s_DomainNameKey.toStdString()] = m_domainName.toStdString();

    Json::Value json = Json::Value::object();
    json[s_TypeKey.toStdString()] = s_LogsMetadataType.toStdString();
    json[s_DataKey.toStdString()] = std::move(data);
    return json;
}

} // namespace QorErrorReporting
