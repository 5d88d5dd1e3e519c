// The two factories of CrashArtifactFile: recognising a listed file, and re-making an
// artifact from the JSON object a manifest stores.

#include "CrashArtifactFile.h"

#include "CrashpadMinidumpArtifactFile.h"
#include "DateTimeUtils.h"
#include "GdbStacksArtifactFile.h"
#include "JavaArtifactFile.h"
#include "MinidumpArtifactFile.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <charconv>
#include <optional>

namespace QorErrorReporting {

namespace {

// The unsigned decimal number at the start of `text`; 0 when it does not start with
// a digit or the number does not fit 64 bits.
std::uint64_t LeadingDecimal(const std::string& text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    (void)end;
    return error == std::errc() ? value : 0;
}

} // namespace

std::shared_ptr<CrashArtifactFile> CrashArtifactFile::Make(const TPath& path, std::uint64_t size,
                                                           const DateTime& lastWriteTime)
{
    if (auto artifact = CrashpadMinidumpArtifactFile::Make(path, size, lastWriteTime))
        return artifact;
    if (auto artifact = MinidumpArtifactFile::Make(path, size, lastWriteTime))
        return artifact;
    if (auto artifact = JavaArtifactFile::Make(path, size, lastWriteTime))
        return artifact;
    if (auto artifact = GdbStacksArtifactFile::Make(path, size, lastWriteTime))
        return artifact;
    return std::make_shared<CrashArtifactFile>(path, size, lastWriteTime, CrashArtifactFileType::Unknown);
}

std::shared_ptr<CrashArtifactFile> CrashArtifactFile::Make(const Json::Object& object)
{
    TPath path;
    std::uint64_t size = 0;
    DateTime lastWriteTime;
    CrashArtifactFileType expectedType = CrashArtifactFileType::Unknown;
    std::optional<UploadPermission> permission;

    for (const auto& [key, value] : object) {
        if (Json::KeyIs(key, u"size")) {
            if (value.is_number_integer())
                size = Json::GetUInt64(value);
            else if (value.is_string())
                size = LeadingDecimal(value.get_ref<const std::string&>());
            continue;
        }
        if (!value.is_string())
            continue;
        const TString text = TString::fromStdString(value.get_ref<const std::string&>());
        if (Json::KeyIs(key, u"filename"))
            path = TPath(text);
        else if (Json::KeyIs(key, u"type"))
            expectedType = ConvertStringToArtifactType(text);
        else if (Json::KeyIs(key, u"last-write-time"))
            lastWriteTime = DateTimeUtils::GetDateTimeAsUTC(text);
        else if (Json::KeyIs(key, u"upload-permission"))
            permission = ConvertStringToUploadPermission(text);
    }

    // The kind and every fact come from the file name again, never from the object.
    std::shared_ptr<CrashArtifactFile> artifact = Make(path, size, lastWriteTime);
    if (permission)
        artifact->SetUploadPermission(*permission);
    // Earlier versions typed a dump as full when a marker stood anywhere in its path (a folder
    // "app-fullstack", a process "sync-fullscan"): one stored so keeps that kind.
    if (expectedType == CrashArtifactFileType::ProcessFullDump &&
        artifact->GetType() == CrashArtifactFileType::ProcessMiniDump &&
        HasFullDumpMarkerAnywhere(path))
        artifact->m_type = CrashArtifactFileType::ProcessFullDump;
    if (artifact->GetType() != expectedType)
        throw QorvaneException(TFormat(u"The crash artifact file type in the JSON string '%1' does not match the type "
                                       u"'%2' when re-constructing the artifact based on the filename",
                                       ConvertArtifactTypeToString(expectedType),
                                       ConvertArtifactTypeToString(artifact->GetType())));
    return artifact;
}

} // namespace QorErrorReporting
