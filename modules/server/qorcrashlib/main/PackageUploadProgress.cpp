/*
 * Keeps the record of one multipart upload: the file, its size and part size, the upload id and
 * the tag of each completed part. A new record settles its part size first; SetUploadId and
 * AddPart then change it and save at once, so that progress survives a run that stops midway.
 * ToJson writes the record, and the JSON constructor reads it back under the same keys. The part
 * count is worked out from the two sizes each time it is needed, and HasEveryPart measures the
 * recorded tags against it.
 */
#include "PackageUploadProgress.h"

#include "Logger.h"
#include "qorsys/TFormat.h"

#include <limits>
#include <optional>

namespace QorErrorReporting {

namespace {

// These names are the stored format, shared by the reader and ToJson. After a renaming, values in
// records already written would be met as unexpected and passed over.
const TString s_UploadPackageFileKey = u"upload-package-file";
const TString s_UploadIdKey = u"upload-id";
const TString s_UploadFileSizeKey = u"upload-file-size";
const TString s_MaxPartSizeKey = u"max-part-size";
const TString s_PartCountKey = u"part-count";
const TString s_PartsCompletedKey = u"parts-completed";
const TString s_PartNumberKey = u"part-number";
const TString s_PartTagKey = u"part-tag";
const TString s_ProgressOfKey = u"progress-of-attempt";

// The number of parts, or nothing when no part layout fits (a part size of 0 for a
// non-empty file, or more parts than an int counts).
std::optional<int> PartCount(std::uint64_t fileSize, std::uint64_t partSize)
{
    // Tested before the part size, so that an empty file has a valid layout of 0 parts even with a
    // part size of 0.
    if (fileSize == 0)
        return 0;
    if (partSize == 0)
        return std::nullopt;
    // Rounds up without adding to the file size first, which could wrap near the 64-bit limit. 25
    // bytes in parts of 10 give 2 full parts and 1 for the remainder: 3.
    const std::uint64_t count = fileSize / partSize + (fileSize % partSize != 0);
    if (count > std::uint64_t(std::numeric_limits<int>::max()))
        return std::nullopt;
    return static_cast<int>(count);
}

TString LayoutError(std::uint64_t fileSize, std::uint64_t partSize)
{
    return TFormat(u"A file of %1 bytes cannot be uploaded in parts of %2 bytes", fileSize, partSize);
}

// An unknown name costs a warning only; the rest of the record is still read.
void WarnUnexpected(const std::string& name)
{
    Logger::Log(TLog::Warn, JsonFileSerializedObject::UnexpectedParameterInJSonMessage(TString::fromStdString(name)));
}

} // namespace

PackageUploadProgress::PackageUploadProgress(const TPath& uploadFile, std::uint64_t fileSize, std::uint64_t maxPartSize)
    : m_uploadFile(uploadFile), m_fileSize(fileSize), m_maxPartSize(maxPartSize)
{
    if (maxPartSize == 0 && fileSize != 0)
        throw QorvaneException(LayoutError(fileSize, maxPartSize));
    // A record of every part's tag stays one that is read back, and a multipart upload one
    // that object stores take: parts grow rather than go past kMaxParts.
    if (maxPartSize != 0 && fileSize / maxPartSize + (fileSize % maxPartSize != 0) > std::uint64_t(kMaxParts)) {
        // The smallest part size that keeps within the limit, again rounded up. Were the limit
        // 100, 1050 bytes in parts of 10 would need 105 parts; the size becomes 10 + 1 = 11, which
        // gives 96.
        m_maxPartSize = fileSize / kMaxParts + (fileSize % kMaxParts != 0);
        Logger::Log(TLog::Info, TFormat(u"A file of %1 bytes is uploaded in parts of %2 bytes, not %3: an upload has "
                                        u"at most %4 parts.",
                                        fileSize, m_maxPartSize, maxPartSize, kMaxParts));
    }
}

PackageUploadProgress::PackageUploadProgress(const Json::Value& json)
{
    int partCountFromJson = 0;
    for (const auto& [name, value] : Json::GetObject(json)) {
        if (value.is_array()) {
            if (!Json::KeyIs(name, s_PartsCompletedKey)) {
                WarnUnexpected(name);
                continue;
            }
            for (const Json::Value& entry : Json::GetArray(value))
                AddPartFromJsonToMap(entry);
        } else if (value.is_number_integer() || value.is_string()) {
            // A number may be written as a JSON integer or as decimal text.
            const bool isText = value.is_string();
            // The three numeric fields take either form. The keys below them take text only, so an
            // integer under one of those falls through to the warning.
            if (Json::KeyIs(name, s_UploadFileSizeKey))
                m_fileSize = isText ? Json::ParseUInt64(Json::GetString(value)) : Json::GetUInt64(value);
            else if (Json::KeyIs(name, s_MaxPartSizeKey))
                m_maxPartSize = isText ? Json::ParseUInt64(Json::GetString(value)) : Json::GetUInt64(value);
            else if (Json::KeyIs(name, s_PartCountKey))
                partCountFromJson = isText ? Json::ParseInt(Json::GetString(value)) : Json::GetInt(value);
            else if (isText && Json::KeyIs(name, s_UploadPackageFileKey))
                m_uploadFile = TPath(TString::fromStdString(Json::GetString(value)));
            else if (isText && Json::KeyIs(name, s_UploadIdKey))
                m_uploadId = TString::fromStdString(Json::GetString(value));
            else if (isText && Json::KeyIs(name, s_ProgressOfKey))
                m_progressOf = TString::fromStdString(Json::GetString(value));
            else
                WarnUnexpected(name);
        }
        // Objects, booleans, reals and nulls are skipped without a word.
    }

    // Checked after the loop, because the members may come in any order and the layout needs both
    // sizes.
    const std::optional<int> partCount = PartCount(m_fileSize, m_maxPartSize);
    if (!partCount)
        throw Json::TypeError(LayoutError(m_fileSize, m_maxPartSize).toStdString());
    // The stored count is compared but never kept. A record without one counts as 0 here, so it
    // draws the warning unless its file is empty.
    if (*partCount != partCountFromJson)
        Logger::Log(TLog::Warn, TFormat(u"PartCount '%1' in Json does not match calculated count '%2' from file size and "
                                        u"part size fields.  Calculated field will be used.",
                                        partCountFromJson, *partCount));
}

void PackageUploadProgress::AddPartFromJsonToMap(const Json::Value& entry)
{
    // 0 and the empty tag stand for "not given", as real part numbers start at 1.
    int partNumber = 0;
    TString tag;
    for (const auto& [name, value] : Json::GetObject(entry)) {
        if (Json::KeyIs(name, s_PartNumberKey) && value.is_number_integer())
            partNumber = Json::GetInt(value);
        else if (Json::KeyIs(name, s_PartNumberKey) && value.is_string())
            partNumber = Json::ParseInt(Json::GetString(value));
        else if (Json::KeyIs(name, s_PartTagKey) && value.is_string())
            tag = TString::fromStdString(Json::GetString(value));
        else if (value.is_number_integer() || value.is_string())
            WarnUnexpected(name);
    }
    // An entry lacking its number or tag is dropped without failing the record; HasEveryPart then
    // finds that part missing. Of two entries with one number, the first stays.
    if (partNumber != 0 && !tag.isEmpty())
        m_completedParts->emplace(static_cast<unsigned long>(partNumber), tag);
}

Json::Value PackageUploadProgress::ToJson() const
{
    Json::Value parts = Json::Value::array();
    for (const auto& [number, tag] : *m_completedParts) {
        Json::Value part = Json::Value::object();
        part[s_PartNumberKey.toStdString()] = static_cast<std::uint64_t>(number);
        part[s_PartTagKey.toStdString()] = tag.toStdString();
        parts.push_back(std::move(part));
    }

    Json::Value json = Json::Value::object();
    json[s_UploadPackageFileKey.toStdString()] = m_uploadFile.NativeString().toStdString();
    json[s_UploadIdKey.toStdString()] = m_uploadId.toStdString();
    json[s_UploadFileSizeKey.toStdString()] = m_fileSize;
    json[s_MaxPartSizeKey.toStdString()] = m_maxPartSize;
    json[s_PartCountKey.toStdString()] = GetPartCount();
    json[s_PartsCompletedKey.toStdString()] = std::move(parts);
    // Written only when set, so a record without this value has no such key.
    if (!m_progressOf.isEmpty())
        json[s_ProgressOfKey.toStdString()] = m_progressOf.toStdString();
    return json;
}

void PackageUploadProgress::AddPart(int partNumber, const TString& tag)
{
    // A number already recorded keeps its earlier tag, since emplace does not overwrite; the save
    // follows either way.
    m_completedParts->emplace(static_cast<unsigned long>(partNumber), tag);
    Save();
}

void PackageUploadProgress::SetUploadId(const TString& uploadId)
{
    m_uploadId = uploadId;
    Save();
}

bool PackageUploadProgress::HasEveryPart() const
{
    // Part numbers run from 1 to the count inclusive: 25 bytes in parts of 10 need tags for 1, 2
    // and 3. An empty file has no parts, so the answer is true at once. Looking up each number,
    // rather than comparing totals, keeps a stray number beyond the count from hiding a gap.
    for (int n = 1; n <= GetPartCount(); ++n)
        if (!m_completedParts->count(static_cast<unsigned long>(n)))
            return false;
    return true;
}

int PackageUploadProgress::GetPartCount() const
{
    // Both constructors refuse a layout without a count.
    return PartCount(m_fileSize, m_maxPartSize).value_or(0);
}

} // namespace QorErrorReporting
