/*
 * Converts one result record to a JSON object of strings and back. Both directions use the same
 * key names and name tables, so the spellings here are the stored format: changing one affects how
 * records already saved are read. Reading goes by the members that are present, so an absent one
 * keeps its default from the class and an unrecognized name is passed over.
 */
#include "UploadResult.h"

#include "EnumNames.h"
#include "Logger.h"
#include "qorsys/TFormat.h"

namespace QorErrorReporting {

const std::map<UploadResultCode, TString> s_uploadResultCodeMap = {
    {UploadResultCode::Unknown, u"Unknown"},
    {UploadResultCode::Success, u"Success"},
    {UploadResultCode::ClientError, u"ClientError"},
    {UploadResultCode::NetworkError, u"NetworkError"},
};

namespace {

const TString s_UploadResultTimestampKey = u"timestamp";
const TString s_UploadResultCodeKey = u"upload-result-code";
const TString s_UploadMessageKey = u"upload-message";
// Written only when known: a result without it reads as a kind unknown, as those of earlier
// versions do.
const TString s_UploadKindKey = u"upload-kind";
const std::map<UploadKind, TString> s_uploadKindMap = {
    {UploadKind::Unknown, u"unknown"},
    {UploadKind::Fresh, u"fresh"},
    {UploadKind::Resumed, u"resumed"},
};

} // namespace

UploadResult::UploadResult(DateTime timestamp, UploadResultCode code, const TString& message, UploadKind kind)
    : m_timestamp(std::move(timestamp)), m_code(code), m_message(message), m_kind(kind)
{
}

UploadResult::UploadResult(const Json::Object& members)
{
    for (const auto& [name, value] : members) {
        // Converted before the name is looked at, so a value that is not a string throws even
        // under a name no branch below handles.
        const TString text = TString::fromStdString(Json::GetString(value));
        if (Json::KeyIs(name, s_UploadResultTimestampKey)) {
            DateTime parsed;
            if (!DateTime::ParseDateTime(text, LookupDateTimeParsingPattern(LocalIsoWithMilliseconds), parsed))
                Logger::Log(TLog::Warn, TFormat(u"Could not parse %1", s_UploadResultTimestampKey));
            // Assigned after a failed parse too: a bad timestamp costs only a warning, and the
            // remaining members are still read.
            m_timestamp = parsed;
        } else if (Json::KeyIs(name, s_UploadResultCodeKey)) {
            m_code = ConvertStringToUploadResultCode(text);
        } else if (Json::KeyIs(name, s_UploadMessageKey)) {
            m_message = text;
        } else if (Json::KeyIs(name, s_UploadKindKey)) {
            m_kind = EnumNames::ValueOf(s_uploadKindMap, text);
        }
    }
}

Json::Object UploadResult::ToJsonObject() const
{
    Json::Object members;
    // The format must stay the counterpart of the parsing pattern used by the constructor; both
    // are looked up by LocalIsoWithMilliseconds.
    members.emplace(s_UploadResultTimestampKey.toStdString(),
                    m_timestamp.Format(LookupDateTimeParsingFormatString(LocalIsoWithMilliseconds)).toStdString());
    members.emplace(s_UploadResultCodeKey.toStdString(), ConvertUploadResultCodeToString(m_code).toStdString());
    members.emplace(s_UploadMessageKey.toStdString(), m_message.toStdString());
    // Fresh is written as "fresh", while Unknown adds no member and so reads back as the default,
    // Unknown again.
    if (m_kind != UploadKind::Unknown)
        members.emplace(s_UploadKindKey.toStdString(), EnumNames::NameOf(s_uploadKindMap, m_kind).toStdString());
    return members;
}

TString UploadResult::ConvertUploadResultCodeToString(UploadResultCode code)
{
    return EnumNames::NameOf(s_uploadResultCodeMap, code);
}

UploadResultCode UploadResult::ConvertStringToUploadResultCode(const TString& name)
{
    return EnumNames::ValueOf(s_uploadResultCodeMap, name);
}

} // namespace QorErrorReporting
