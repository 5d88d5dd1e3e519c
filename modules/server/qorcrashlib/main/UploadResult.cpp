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

} // namespace

UploadResult::UploadResult(DateTime timestamp, UploadResultCode code, const TString& message)
    : m_timestamp(std::move(timestamp)), m_code(code), m_message(message)
{
}

UploadResult::UploadResult(const Json::Object& members)
{
    for (const auto& [name, value] : members) {
        const TString text = TString::fromStdString(Json::GetString(value));
        if (Json::KeyIs(name, s_UploadResultTimestampKey)) {
            DateTime parsed;
            if (!DateTime::ParseDateTime(text, LookupDateTimeParsingPattern(LocalIsoWithMilliseconds), parsed))
                Logger::Log(TLog::Warn, TFormat(u"Could not parse %1", s_UploadResultTimestampKey));
            m_timestamp = parsed;
        } else if (Json::KeyIs(name, s_UploadResultCodeKey)) {
            m_code = ConvertStringToUploadResultCode(text);
        } else if (Json::KeyIs(name, s_UploadMessageKey)) {
            m_message = text;
        }
    }
}

Json::Object UploadResult::ToJsonObject() const
{
    Json::Object members;
    members.emplace(s_UploadResultTimestampKey.toStdString(),
                    m_timestamp.Format(LookupDateTimeParsingFormatString(LocalIsoWithMilliseconds)).toStdString());
    members.emplace(s_UploadResultCodeKey.toStdString(), ConvertUploadResultCodeToString(m_code).toStdString());
    members.emplace(s_UploadMessageKey.toStdString(), m_message.toStdString());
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
