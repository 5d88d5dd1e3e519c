/*
 * Types crash files by the end of their names, holds the facts known about each and writes them as
 * the JSON object a manifest stores. ToJsonObject turns the enum values into text through the two
 * name maps, and the ConvertStringTo methods read the same maps backwards when an artifact is
 * re-made. Optional facts come as a Has method and a throwing Get, which a derived class overrides
 * together. CrashArtifactFilePathLess orders finished artifacts by path.
 */
#include "CrashArtifactFile.h"

#include "DateTimeUtils.h"
#include "EnumNames.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"

namespace QorErrorReporting {

// These names are stored data as well as labels. If "ProcessMiniDump" were renamed, a stored
// object with the old name would read back as Unknown, and Make would throw because the file name
// still says minidump.
const std::map<CrashArtifactFileType, TString> s_artifactTypeMap = {
    {CrashArtifactFileType::Unknown, u"Unknown"},
    {CrashArtifactFileType::ErrorLog, u"ErrorLog"},
    {CrashArtifactFileType::Manifest, u"Manifest"},
    {CrashArtifactFileType::ProcessMiniDump, u"ProcessMiniDump"},
    {CrashArtifactFileType::ProcessFullDump, u"ProcessFullDump"},
    {CrashArtifactFileType::GdbStacks, u"GdbStacks"},
    {CrashArtifactFileType::JavaFatalErrorLog, u"JavaFatalErrorLog"},
    {CrashArtifactFileType::JavaHeapDump, u"JavaHeapDump"},
    {CrashArtifactFileType::JavaStackFile, u"JavaStackFile"},
    {CrashArtifactFileType::TestExecutionMetadata, u"TestExecutionMetadata"},
};

// A new UploadPermission needs an entry here, or ToJsonObject throws for each artifact that
// carries it.
const std::map<UploadPermission, TString> s_uploadPermissionMap = {
    {UploadPermission::Unknown, u"Unknown"},
    {UploadPermission::Allowed, u"Allowed"},
    {UploadPermission::NotAllowedFileTypeDisabledByAdmin, u"NotAllowedFileTypeDisabledByAdmin"},
    {UploadPermission::NotAllowedFileExceedsSizeLimit, u"NotAllowedFileExceedsSizeLimit"},
};

namespace {

const char16_t* const s_FilenameKey = u"filename";
const char16_t* const s_CrashArtifactTypeKey = u"type";
const char16_t* const s_SizeKey = u"size";
const char16_t* const s_LastWriteTimeKey = u"last-write-time";
const char16_t* const s_UploadPermissionKey = u"upload-permission";

// Being listed here does not give a file a type: TryParseFilename has no rule for "hprof", and
// accepts "json" only as part of ".testmetadata.json".
const char16_t* const s_ArtifactsFileExtensions = u"txt|log|dmp|manifest|hprof|json";
const char16_t* const s_ManifestFilenameSuffix = u".manifest";
const char16_t* const s_ErrorLogFilenameSuffix = u".log";
const char16_t* const s_ErrorLogFilenameSuffix2 = u".txt";
const char16_t* const s_DumpFilenameSuffix = u".dmp";
const char16_t* const s_TestExecutionMetadataSuffix = u".testmetadata.json";
const char16_t* const s_FullDumpFileNameSubstr = u"-full";
const char16_t* const s_FullDumpFileNameSubstr2 = u".full";

// The noreturn mark lets the Get methods below consist of this call alone, without a return value
// they could not supply.
[[noreturn]] void ThrowNotImplemented(const char16_t* operation)
{
    throw QorvaneException(TString(u"CrashArtifactFile does not implement: ") + operation + u"().");
}

std::string Utf8(const char16_t* text)
{
    return TString(text).toStdString();
}

// Whether a dump's own name ends with a full-dump marker right before its extension, as the
// recognisers' name patterns place it ("worker.4242.full.dmp", "engine-error_1_07-2023-101502-full.dmp").
// A folder above the file, or a process whose name holds the marker, does not count.
bool HasFullDumpMarker(const TPath& dump)
{
    // The path must already be known to end with ".dmp", since chopped removes four characters
    // whatever they are. "worker.4242.full.dmp" leaves "worker.4242.full", which matches;
    // "sync-fullscan.dmp" leaves "sync-fullscan", which does not.
    const TString stem = dump.Filename().NativeString().chopped(TString(s_DumpFilenameSuffix).size());
    return stem.endsWith(s_FullDumpFileNameSubstr) || stem.endsWith(s_FullDumpFileNameSubstr2);
}

} // namespace

// The upload permission is not a parameter: it starts as Allowed, and only SetUploadPermission
// changes it.
CrashArtifactFile::CrashArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime,
                                     const TString& processName, int pid, CrashArtifactFileType type)
    : m_path(path), m_size(size), m_lastWriteTime(lastWriteTime), m_processName(processName), m_pid(pid), m_type(type)
{
}

CrashArtifactFile::CrashArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime,
                                     CrashArtifactFileType type)
    : CrashArtifactFile(path, size, lastWriteTime, TString(), 0, type)
{
}

CrashArtifactFile::~CrashArtifactFile() = default;

bool CrashArtifactFile::IsPrimaryDumpFile() const { return false; }
// True here even for an artifact made with pid 0 and an empty process name, so a true answer from
// this or HasCrashProcessName does not mean that the value is filled in.
bool CrashArtifactFile::HasPid() const { return true; }
bool CrashArtifactFile::HasCrashProcessName() const { return true; }
// From here on each Has answers false and its Get throws. A derived class that overrides only the
// Has would announce a fact and then throw when asked for it.
bool CrashArtifactFile::HasCrashCorrelationId() const { return false; }
TUUID CrashArtifactFile::GetCrashCorrelationId() const { ThrowNotImplemented(u"GetCrashCorrelationId"); }
bool CrashArtifactFile::HasCrashTimestamp() const { return false; }
std::int64_t CrashArtifactFile::GetCrashTimestamp() const { ThrowNotImplemented(u"GetCrashTimestamp"); }
bool CrashArtifactFile::HasProcessStartDateTime() const { return false; }
TString CrashArtifactFile::GetProcessStartDateTime() const { ThrowNotImplemented(u"GetProcessStartDateTime"); }
bool CrashArtifactFile::HasGuidInFilename() const { return false; }
TUUID CrashArtifactFile::GetGuidInFilename() const { ThrowNotImplemented(u"GetGuidInFilename"); }

std::shared_ptr<CrashArtifactFile> CrashArtifactFile::MakeErrorLog(const TPath& path, std::uint64_t size,
                                                                   const DateTime& lastWriteTime)
{
    return std::make_shared<CrashArtifactFile>(path, size, lastWriteTime, CrashArtifactFileType::ErrorLog);
}

bool CrashArtifactFile::HasSizeAndTime(std::uint64_t size, const DateTime& lastWriteTime) const
{
    // Times are compared as Unix seconds, so a rewrite within the same second that keeps the size
    // counts as unchanged.
    return size == m_size &&
           DateTimeUtils::GetAsUnixTime(lastWriteTime) == DateTimeUtils::GetAsUnixTime(m_lastWriteTime);
}

Json::Object CrashArtifactFile::ToJsonObject() const
{
    // Process name and pid are left out because Make takes them from the file name again when it
    // reads this object back.
    Json::Object object;
    object.emplace_back(Utf8(s_FilenameKey), m_path.NativeString().toStdString());
    object.emplace_back(Utf8(s_CrashArtifactTypeKey), ConvertArtifactTypeToString(m_type).toStdString());
    object.emplace_back(Utf8(s_SizeKey), m_size);
    object.emplace_back(Utf8(s_LastWriteTimeKey), DateTimeUtils::FormatDateTimeAsUTC(m_lastWriteTime).toStdString());
    object.emplace_back(Utf8(s_UploadPermissionKey), ConvertUploadPermissionToString(m_uploadPermission).toStdString());
    return object;
}

bool CrashArtifactFile::TryParseFilename(const TPath& path, CrashArtifactFileType& type)
{
    // The suffixes exclude one another, so the order of the tests does not affect the result. Only
    // the end counts: "a.dmp.txt" is an ErrorLog, and "a.DMP" is Unknown because case matters. An
    // unrecognised name shows in the type, not in the return value.
    const TString& text = path.NativeString();
    if (text.endsWith(s_ManifestFilenameSuffix))
        type = CrashArtifactFileType::Manifest;
    else if (text.endsWith(s_ErrorLogFilenameSuffix) || text.endsWith(s_ErrorLogFilenameSuffix2))
        type = CrashArtifactFileType::ErrorLog;
    else if (text.endsWith(s_DumpFilenameSuffix))
        type = HasFullDumpMarker(path) ? CrashArtifactFileType::ProcessFullDump : CrashArtifactFileType::ProcessMiniDump;
    else if (text.endsWith(s_TestExecutionMetadataSuffix))
        type = CrashArtifactFileType::TestExecutionMetadata;
    else
        type = CrashArtifactFileType::Unknown;
    return true;
}

bool CrashArtifactFile::HasFullDumpMarkerAnywhere(const TPath& path)
{
    // Looser than HasFullDumpMarker on purpose: Make uses it to accept dumps already stored as
    // full, and a narrower test would turn those objects into type mismatches that throw.
    return path.NativeString().contains(s_FullDumpFileNameSubstr) || path.NativeString().contains(s_FullDumpFileNameSubstr2);
}

std::vector<TString> CrashArtifactFile::GetSupportedArtifactExtensions()
{
    std::vector<TString> extensions;
    // Empty pieces are kept, so a leading, trailing or doubled '|' in the constant would yield an
    // empty extension.
    for (const QString& piece : TString(s_ArtifactsFileExtensions).split(u'|', Qt::KeepEmptyParts))
        extensions.emplace_back(piece);
    return extensions;
}

TString CrashArtifactFile::GetManifestExtension()
{
    return s_ManifestFilenameSuffix;
}

TString CrashArtifactFile::ConvertArtifactTypeToString(CrashArtifactFileType type)
{
    return EnumNames::NameOf(s_artifactTypeMap, type);
}

CrashArtifactFileType CrashArtifactFile::ConvertStringToArtifactType(const TString& name)
{
    return EnumNames::ValueOf(s_artifactTypeMap, name);
}

TString CrashArtifactFile::ConvertUploadPermissionToString(UploadPermission permission)
{
    // Looked up directly, without the fallback that artifact types have: a permission written as
    // "Unknown" would silently lose its meaning when the manifest is read back.
    const auto found = s_uploadPermissionMap.find(permission);
    if (found == s_uploadPermissionMap.end())
        throw QorvaneException(u"Could not find entry in UploadPermission map. If a new value was added to "
                               u"UploadPermission enum then it must be added to the map as well!",
                               TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F234529()));
    return found->second;
}

UploadPermission CrashArtifactFile::ConvertStringToUploadPermission(const TString& name)
{
    return EnumNames::ValueOf(s_uploadPermissionMap, name);
}

bool CrashArtifactFilePathLess::operator()(const std::shared_ptr<CrashArtifactFile>& a,
                                           const std::shared_ptr<CrashArtifactFile>& b) const
{
    // An empty pointer sorts before any artifact, and two empty ones are equal. This keeps the
    // ordering strict, as std::set requires, and avoids dereferencing an empty pointer below.
    if (!a || !b)
        return !a && b;
    return a->GetFullFilename() < b->GetFullFilename();
}

} // namespace QorErrorReporting
