/*
 * Converts a crash's host, domain and process between three string fields and a nested JSON
 * record. Reading walks the outer object and hands its "data" member to a second pass that fills
 * the fields; writing builds the inner object first and then wraps it.
 */
#include "CrashPackageMetadata.h"

namespace QorErrorReporting {

namespace {

const TString s_TypeKey = u"type";
const TString s_DataKey = u"data";
// Only written: loading does not compare the type it reads with this text, so a record of another
// type loads too.
const TString s_CrashMetadataType = u"cash-upload-metadata";
const TString s_HostKey = u"host";
const TString s_DomainKey = u"domain";
const TString s_ProcessKey = u"process";

} // namespace

CrashPackageMetadata::CrashPackageMetadata(const TString& hostName, const TString& domainName, const TString& processName)
    : m_hostName(hostName), m_domainName(domainName), m_processName(processName)
{
}

CrashPackageMetadata::CrashPackageMetadata(const Json::Value& json)
{
    for (const auto& [name, value] : Json::GetObject(json)) {
        if (Json::KeyIs(name, s_TypeKey))
            m_type = TString::fromStdString(Json::GetString(value));
        else if (Json::KeyIs(name, s_DataKey))
            LoadNestedData(value);
    }
}

// Keys that are absent leave their fields as they were, and a throw midway keeps the fields
// already assigned.
void CrashPackageMetadata::LoadNestedData(const Json::Value& data)
{
    for (const auto& [name, value] : Json::GetObject(data)) {
        TString* field = Json::KeyIs(name, s_HostKey)      ? &m_hostName
                         : Json::KeyIs(name, s_DomainKey)  ? &m_domainName
                         : Json::KeyIs(name, s_ProcessKey) ? &m_processName
                                                           : nullptr;
        // An unknown key gives nullptr, so its value is never type-checked: "port":5 is passed
        // over, while "host":5 throws.
        if (field)
            *field = TString::fromStdString(Json::GetString(value));
    }
}

Json::Value CrashPackageMetadata::ToJson() const
{
    Json::Value data = Json::Value::object();
    data[s_HostKey.toStdString()] = m_hostName.toStdString();
    data[s_DomainKey.toStdString()] = m_domainName.toStdString();
    data[s_ProcessKey.toStdString()] = m_processName.toStdString();

    Json::Value json = Json::Value::object();
    json[s_TypeKey.toStdString()] = s_CrashMetadataType.toStdString();
    // Moved to spare a copy; data must not be used after this.
    json[s_DataKey.toStdString()] = std::move(data);
    return json;
}

} // namespace QorErrorReporting
