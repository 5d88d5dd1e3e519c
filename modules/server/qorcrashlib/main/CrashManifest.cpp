/*
 * Builds and reads the JSON manifest that describes one crash package. UpdateManifest finds the
 * primary dump among the artifacts, derives process, time and package type from it, adds these and
 * the host's facts to what the manifest already holds, and saves; values already present win. The
 * constructor goes the other way, re-making artifacts from the stored list through
 * ReadArtifactList. Both fill m_crashArtifactFiles, and once that set is not empty UpdateManifest
 * refuses to run. The GetValueAs methods read the JSON itself through FindParam.
 */
#include "CrashManifest.h"

#include "Config.h"
#include "DateTimeUtils.h"
#include "DirectoryConfinement.h"
#include "EnumNames.h"
#include "Logger.h"
#include "RelatedCrashPackages.h"
#include "SystemInfo.h"
#include "qorcoreplatform/TSettings.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/TFormat.h"

#include <string>
#include <vector>

namespace QorErrorReporting {

using Param = CrashManifest::Param;

// These names are the keys of the stored JSON, for writing and for lookup. After a rename, values
// in existing manifests would no longer be found and would read as missing.
const std::map<Param, TString> CrashManifest::s_paramNamesMap = {
    {Param::Unspecified, u"Unspecified"},
    {Param::CrashArtifactFiles, u"crash-artifact-files"},
    {Param::CrashCorrelationId, u"crash-correlation-id"},
    {Param::CrashreporterProductBuild, u"crashreporter-product-build"},
    {Param::Domain, u"domain"},
    {Param::Edition, u"edition"},
    {Param::Executable, u"executable"},
    {Param::Host, u"host"},
    {Param::ManifestVersion, u"manifest-version"},
    {Param::Os, u"os"},
    {Param::OsLocale, u"os-locale"},
    {Param::OsVersion, u"os-version"},
    {Param::PackageName, u"package-name"},
    {Param::PackageType, u"package-type"},
    {Param::Pid, u"pid"},
    {Param::Processor, u"processor"},
    {Param::ProcessorArchitecture, u"processor-architecture"},
    {Param::ProductBuild, u"product-build"},
    {Param::QorvaneLocale, u"qorvane-locale"},
    {Param::RelatedCrashPackages, u"related-crash-packages"},
    {Param::TestId, u"test-id"},
    {Param::Timestamp, u"timestamp"},
    {Param::UploadFullDumps, u"upload-full-dumps"},
};

const std::map<CrashPackageType, TString> CrashManifest::s_packageTypeNamesMap = {
    {CrashPackageType::Unspecified, u"Unspecified"},
    {CrashPackageType::Minidump, u"minidump"},
    {CrashPackageType::JavaError, u"java-error"},
    {CrashPackageType::GdbStacks, u"gdb-stacks"},
};

// Written only when the manifest has no version yet, so a manifest that brought its own keeps it.
// CompareManifestVersion reads it as dot-separated numbers, so each part must stay numeric.
const TString CrashManifest::s_ManifestVersion = u"1.2";

namespace {

// The settings group and key of the product's display language.
constexpr int kLanguageSettingsGroup = 37;
const TString kLanguageCodeKey = u"LanguageCode";

std::string KeyOf(Param param)
{
    return CrashManifest::ConvertParamToString(param).toStdString();
}

// The first pair whose key is `key` byte for byte.
Json::Object::const_iterator FindPair(const Json::Object& object, const std::string& key)
{
    // An exact match, unlike the constructor's search for the artifact list, which uses
    // Json::KeyIs. A key in other letter case is therefore not found by FindParam.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it->first == key)
            return it;
    return object.end();
}

// Appends (key, value) unless the object already holds a value for the key; a null
// value counts as missing and is replaced by the pair at the end. True when added.
bool AddItemIfMissing(Json::Value& object, Param param, Json::Value value)
{
    const std::string key = KeyOf(param);
    // Throws if the value is not a JSON object, so the manifest must be one before anything is
    // added.
    auto& members = object.get_ref<Json::Object&>();
    auto found = members.begin();
    while (found != members.end() && found->first != key)
        ++found;
    // With {"pid": 12} the call changes nothing and returns false. With {"pid": null} the null
    // pair is erased first, because emplace_back does not look for an existing key and would leave
    // two pairs named "pid".
    if (found != members.end()) {
        if (!found->second.is_null())
            return false;
        members.erase(found);
    }
    members.emplace_back(key, std::move(value));
    return true;
}

void AddItemIfMissing(Json::Value& object, Param param, const TString& value)
{
    // The explicit Json::Value selects the overload above that does the work; the result, whether
    // the pair was added, is dropped here.
    AddItemIfMissing(object, param, Json::Value(value.toStdString()));
}

void AddItemIfMissing(Json::Value& object, Param param, std::uint64_t value)
{
    // Without the explicit Json::Value this call would pick this same overload and recurse without
    // end.
    AddItemIfMissing(object, param, Json::Value(value));
}

Json::Value FindParam(const Json::Value& object, Param param)
{
    const Json::Object& members = Json::GetObject(object);
    const auto found = FindPair(members, KeyOf(param));
    // A missing key and a stored null both come back as a null value, so the GetValueAs methods
    // need only one test for absence.
    return found != members.end() ? found->second : Json::Value();
}

// Files that hold the crash itself; the manifest's artifact limit never leaves one out.
bool IsDump(const CrashArtifactFile& artifact)
{
    // Any type that CrashPackageTypeOf maps to a package type counts, which includes Java heap
    // dumps, Java stack files and debugger stacks. The primary dump counts whatever its type.
    return CrashManifest::CrashPackageTypeOf(artifact.GetType()) != CrashPackageType::Unspecified ||
           artifact.IsPrimaryDumpFile();
}

// The "crash-artifact-files" array: every artifact but manifests, in set order, at
// most s_MaxArtifactFilesInManifest of them. When there are more, the dumps are kept
// and the other files fill the remaining places in path order.
Json::Value ArtifactList(const CrashArtifactFileSet& artifacts)
{
    std::vector<const CrashArtifactFile*> files;
    std::size_t dumps = 0;
    for (const auto& artifact : artifacts) {
        if (artifact->GetType() == CrashArtifactFileType::Manifest)
            continue;
        files.push_back(artifact.get());
        dumps += IsDump(*artifact) ? 1 : 0;
    }
    const std::size_t limit = CrashManifest::s_MaxArtifactFilesInManifest;
    // Places for files that are not dumps. Without an excess it is the number of all files, so
    // nothing is dropped.
    std::size_t room = files.size();
    if (files.size() > limit) {
        Logger::Log(TLog::Warn, TFormat(u"Number of crash artifact files exceeds the max count %1. Limiting the crash "
                                        u"artifact files captured in the manifest",
                                        TString::number(qulonglong(limit))));
        // If the limit were 5, 7 files with 2 dumps would leave 3 places for the others. With 8
        // dumps the result is 0: the test prevents the unsigned subtraction from wrapping to a
        // huge number, and all 8 dumps are still listed.
        room = dumps < limit ? limit - dumps : 0;
    }
    Json::Value list = Json::Value::array();
    for (const CrashArtifactFile* artifact : files) {
        if (IsDump(*artifact)) {
            // Dumps do not use up room, as they were already subtracted from it. One pass over the
            // files thus keeps path order for both sorts.
            list.push_back(Json::Value(artifact->ToJsonObject()));
        } else if (room > 0) {
            list.push_back(Json::Value(artifact->ToJsonObject()));
            --room;
        }
    }
    return list;
}

} // namespace

CrashManifest::CrashManifest(const Json::Value& json) : m_manifest(json)
{
    // The loop does not stop at the first match: lists under several spellings of the key are
    // merged into one set, where the first artifact of a path stays.
    for (const auto& [name, value] : Json::GetObject(m_manifest))
        if (Json::KeyIs(name, ConvertParamToString(Param::CrashArtifactFiles)))
            ReadArtifactList(value, m_crashArtifactFiles);
}

void CrashManifest::ReadArtifactList(const Json::Value& list, CrashArtifactFileSet& artifacts,
                                     const ArtifactAdded& added)
{
    // The crashed product may have written anything under the key: a list or an entry
    // that cannot be read costs only itself.
    const TString key = ConvertParamToString(Param::CrashArtifactFiles);
    const auto skip = [&key](const TString& why) {
        Logger::Log(TLog::Warn, TFormat(u"Ignoring an entry of '%1': %2", key, why));
    };
    if (!list.is_array()) {
        Logger::Log(TLog::Warn, TFormat(u"Param '%1' is not expected type! It should be type 'array'.", key));
        return;
    }
    // Created at the first entry that could be re-made, then used for the rest of the list; an
    // empty or wholly unreadable list never asks for the configuration.
    std::optional<DirectoryConfinement> confinement;
    for (const Json::Value& entry : Json::GetArray(list)) {
        std::shared_ptr<CrashArtifactFile> artifact;
        try {
            // Make throws QorvaneException for a type that does not match the file name or a time
            // that does not parse; an entry of the wrong JSON type ends in Json::TypeError. Both
            // are caught inside the loop so that the following entries are still read.
            artifact = CrashArtifactFile::Make(Json::GetObject(entry));
        } catch (const QorvaneException& e) {
            skip(e.CollateMessagesForLog());
            continue;
        } catch (const Json::TypeError& e) {
            skip(TString::fromUtf8(e.what()));
            continue;
        }
        if (!confinement)
            confinement = DirectoryConfinement::FromConfig();
        // The path is whatever text the manifest holds, so it is checked before the artifact
        // enters the set or reaches the callback.
        if (!confinement->MayRead(artifact->GetFullFilename())) {
            Logger::Log(TLog::Warn, TFormat(u"Ignoring crash artifact file '%1' listed in a crash manifest: it lies "
                                            u"outside the configured dump and log directories.",
                                            artifact->GetFullFilename().NativeString()));
            continue;
        }
        // The callback runs only for artifacts new to the set. A second entry with the same path
        // is dropped without a call, as is one whose path the caller's set already held.
        if (artifacts.insert(artifact).second && added)
            added(artifact, Json::GetObject(entry));
    }
}

void CrashManifest::UpdateManifest(const TString& packageName, const CrashArtifactFileSet& artifacts,
                                   bool uploadFullDumps, TString crashCorrelationId)
{
    // The set is also filled when a manifest is constructed from JSON with a readable artifact
    // list, so such a manifest counts as updated. One that has other keys but no artifacts can
    // still be completed here.
    if (!m_crashArtifactFiles.empty())
        throw QorvaneException(TFormat(u"Following manifest has already been updated: '%1'", packageName),
                               TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F2348AA()));

    std::shared_ptr<CrashArtifactFile> primary;
    for (const auto& artifact : artifacts) {
        // The set receives all artifacts except manifests, even those that ArtifactList leaves out
        // of the JSON because of the limit.
        if (artifact->GetType() != CrashArtifactFileType::Manifest)
            m_crashArtifactFiles.insert(artifact);
        // Artifacts come in path order, so with several primary dumps the one with the greatest
        // path is used, the same one on each run.
        if (artifact->IsPrimaryDumpFile())
            primary = artifact;
    }
    if (!primary)
        throw QorvaneException(u"Could not find a primary crash dump file in this package!");

    // Each value below is only a default. If the manifest already has "executable", for example,
    // that name stays and the one from the dump's file name is ignored.
    AddItemIfMissing(m_manifest, Param::PackageName, packageName);
    if (primary->HasCrashProcessName())
        AddItemIfMissing(m_manifest, Param::Executable, primary->GetCrashProcessName());
    AddItemIfMissing(m_manifest, Param::PackageType,
                     ConvertCrashPackageTypeToString(CrashPackageTypeOf(primary->GetType())));
    // The value passes through a signed 64-bit integer to an unsigned one; GetValueAsLong casts it
    // back, so even a negative number would survive the round trip.
    if (primary->HasPid())
        AddItemIfMissing(m_manifest, Param::Pid, std::uint64_t(std::int64_t(primary->GetCrashProcessId())));
    // A crash time carried by the dump's name is preferred. Otherwise the dump's last write time,
    // also in Unix seconds, stands in for it.
    const std::int64_t timestamp = primary->HasCrashTimestamp()
                                       ? primary->GetCrashTimestamp()
                                       : DateTimeUtils::GetAsUnixTime(primary->GetLastWriteTime());
    AddItemIfMissing(m_manifest, Param::Timestamp, std::uint64_t(timestamp));
    // Wrapped explicitly: a bare bool would convert to the integer overload and be stored as 1 or
    // 0, which GetValueAsBool rejects with a TypeError.
    AddItemIfMissing(m_manifest, Param::UploadFullDumps, Json::Value(uploadFullDumps));
    AddItemIfMissing(m_manifest, Param::CrashCorrelationId, crashCorrelationId);
    AddItemIfMissing(m_manifest, Param::CrashArtifactFiles, ArtifactList(artifacts));
    AddItemIfMissing(m_manifest, Param::ManifestVersion, s_ManifestVersion);
    AddItemIfMissing(m_manifest, Param::CrashreporterProductBuild, Config::GetInstance()->GetBuildVersion());
    AddItemIfMissing(m_manifest, Param::QorvaneLocale,
                     TSettings(TString(), TString()).GetStringValue(kLanguageSettingsGroup, kLanguageCodeKey, TString()));
    SystemInfo* system = SystemInfo::GetInstance();
    AddItemIfMissing(m_manifest, Param::Host, system->ComputerName());
    AddItemIfMissing(m_manifest, Param::Domain, system->DomainName());
    AddItemIfMissing(m_manifest, Param::Os, system->OSName());
    AddItemIfMissing(m_manifest, Param::OsVersion, system->OSVersion());
    AddItemIfMissing(m_manifest, Param::OsLocale, system->OSLocale());
    AddItemIfMissing(m_manifest, Param::Processor, system->ProcessorName());
    AddItemIfMissing(m_manifest, Param::ProcessorArchitecture, system->OSArchitecture());
    // Saving comes last, so an exception from any step above means this call has saved nothing.
    Save();
}

void CrashManifest::AddRelatedCrashPackages(const RelatedCrashPackages& relatedCrashPackages)
{
    // Every run links every known package again; a manifest that has its list already
    // is not written again, so files in the dump directories change only when needed.
    if (AddItemIfMissing(m_manifest, Param::RelatedCrashPackages, Json::Value(relatedCrashPackages.ToJson())))
        Save();
}

TString CrashManifest::ToRedactedString() const
{
    return TString::fromStdString(Json::Write(m_manifest));
}

TString CrashManifest::GetValueAsString(Param param) const
{
    const Json::Value value = FindParam(m_manifest, param);
    return value.is_null() ? TString() : TString::fromStdString(Json::GetString(value));
}

bool CrashManifest::GetValueAsBool(Param param) const
{
    const Json::Value value = FindParam(m_manifest, param);
    if (value.is_null())
        return false;
    // No conversion takes place: a stored 1 or "true" throws, and only a missing or null value
    // falls back to false.
    if (!value.is_boolean())
        throw Json::TypeError("value of '" + KeyOf(param) + "' is not a boolean");
    return value.get<bool>();
}

std::int64_t CrashManifest::GetValueAsLong(Param param) const
{
    const Json::Value value = FindParam(m_manifest, param);
    // Missing and null give 0, which a caller cannot tell from a stored 0. The cast restores
    // negative values that UpdateManifest stored as unsigned.
    return value.is_null() ? 0 : std::int64_t(Json::GetUInt64(value));
}

int CrashManifest::CompareManifestVersion(const TString& version) const
{
    // Empty parts are kept and passed on to std::stoi, which throws std::invalid_argument for a
    // part that does not start with a number. Both versions must therefore be numbers separated by
    // dots.
    const auto parts = [](const TString& text) {
        std::vector<std::string> result;
        for (const QString& part : text.split(u'.', Qt::KeepEmptyParts))
            result.push_back(part.toStdString());
        return result;
    };
    const std::vector<std::string> mine = parts(GetValueAsString(Param::ManifestVersion));
    const std::vector<std::string> theirs = parts(version);
    // Parts are compared as numbers, not as text: "1.2" against "1.10" compares 2 with 10 and
    // gives -1, where a text comparison would put "1.10" first.
    for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
        const int a = std::stoi(mine[i]);
        const int b = std::stoi(theirs[i]);
        if (a != b)
            return a > b ? 1 : -1;
    }
    // Reached when all shared parts are equal; the version with more parts is then the greater, so
    // "1.2" against "1.2.0" gives -1 although the extra part is zero.
    if (mine.size() != theirs.size())
        return mine.size() > theirs.size() ? 1 : -1;
    return 0;
}

TString CrashManifest::ConvertParamToString(Param param)
{
    return EnumNames::NameOf(s_paramNamesMap, param);
}

TString CrashManifest::ConvertCrashPackageTypeToString(CrashPackageType type)
{
    return EnumNames::NameOf(s_packageTypeNamesMap, type);
}

// Decides two things: the "package-type" that UpdateManifest writes for the primary dump, and,
// through IsDump, which files the manifest's limit never leaves out. Giving a further type a
// package type here also exempts it from that limit.
CrashPackageType CrashManifest::CrashPackageTypeOf(CrashArtifactFileType type)
{
    switch (type) {
    case CrashArtifactFileType::ProcessMiniDump:
    case CrashArtifactFileType::ProcessFullDump:
        return CrashPackageType::Minidump;
    case CrashArtifactFileType::JavaFatalErrorLog:
    case CrashArtifactFileType::JavaHeapDump:
    case CrashArtifactFileType::JavaStackFile:
        return CrashPackageType::JavaError;
    case CrashArtifactFileType::GdbStacks:
        return CrashPackageType::GdbStacks;
    // Error logs, manifests, test metadata and Unknown files end here: they accompany a crash but
    // do not determine the kind of package.
    default:
        return CrashPackageType::Unspecified;
    }
}

} // namespace QorErrorReporting
