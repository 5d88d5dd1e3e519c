#include "CrashPackage.h"

#include "CrashPackageMetadata.h"
#include "CrashpadAnnotationReader.h"
#include "CrashpadMinidumpArtifactFile.h"
#include "DateTimeUtils.h"
#include "DirectoryConfinement.h"
#include "Filesystem.h"
#include "Logger.h"
#include "RelatedCrashPackages.h"
#include "RotatedLogsSet.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/TFormat.h"

#include <QCryptographicHash>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace QorErrorReporting {

namespace {

using Param = CrashManifest::Param;

const TString s_Unknown = u"Unspecified";
const TString s_CrashManifestAnnotationKey = u"crash-manifest-data";
const TString s_LogFilePathManifestKey = u"log-file-path";
const TString s_CrashpadLogSnapshotExtension = u"log";
// The state file's list of the files the package accepted when it was made (all of
// them: the manifest lists at most s_MaxArtifactFilesInManifest), with the size and
// last write time each had then.
const TString s_AcceptedFilesKey = u"accepted-files";
// What state files held before that list: every file of the crash that the package
// made from artifacts knew, read now only for packages made then.
const TString s_ArtifactFilesKey = u"crash-artifact-files";
// The manifest file as the reporter last wrote it (an artifact object: its size and last
// write time then). Packages stored before it was kept have none.
const TString s_ManifestAsWrittenKey = u"manifest-as-written";
// Under an accepted file: the file as the package's zip last took it (a FileStamp).
const char* const s_ZippedKey = "zipped";

// The first and last three files of a rotated log chain go into the upload; the ones
// between are listed but kept out.
constexpr std::size_t kRotationsKeptAtEachEnd = 3;

// What the state file's list of accepted files may take: the rest of the record (results,
// data files, the manifest as written) stays far below the remaining room.
constexpr std::uint64_t kMaxAcceptedBytes = Package::kMaxRecordBytes / 4 * 3;
// Room for the stamps an accepted file's entry holds besides the artifact's own members:
// as it was accepted and as a zip took it (about 150 bytes at most), and more to come.
constexpr std::uint64_t kStampBytes = 512;

std::uint64_t AcceptedEntryBytes(const CrashArtifactFile& artifact)
{
    return Json::Write(Json::Value(artifact.ToJsonObject())).size() + kStampBytes;
}

// Keeps of `files` as many as the state file can list: the primary dumps first, then the
// others in path order, each while it fits. Returns those left out, in that order.
std::vector<std::shared_ptr<CrashArtifactFile>> KeepWhatFits(CrashArtifactFileSet& files)
{
    std::vector<std::pair<std::shared_ptr<CrashArtifactFile>, std::uint64_t>> sized;
    std::uint64_t total = 0;
    for (const auto& artifact : files) {
        sized.emplace_back(artifact, AcceptedEntryBytes(*artifact));
        total += sized.back().second;
    }
    if (total <= kMaxAcceptedBytes)
        return {};
    std::sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) {
        return std::make_pair(!a.first->IsPrimaryDumpFile(), a.first->GetFullFilename()) <
               std::make_pair(!b.first->IsPrimaryDumpFile(), b.first->GetFullFilename());
    });
    files.clear();
    std::vector<std::shared_ptr<CrashArtifactFile>> left;
    std::uint64_t used = 0;
    for (const auto& [artifact, bytes] : sized) {
        if (used + bytes <= kMaxAcceptedBytes) {
            files.insert(artifact);
            used += bytes;
        } else {
            left.push_back(artifact);
        }
    }
    return left;
}

// The name of a manifest the reporter makes: the package's own name. Two crashes of one
// process name and pid (a pid used again, processes in containers) may share a folder,
// and each needs a manifest of its own. Packages made before keep reading theirs under
// the name their state file records.
TString GenerateCrashManifestFilenameForNonBreakpadMinidump(const TString& packageName)
{
    return packageName + CrashArtifactFile::GetManifestExtension();
}

// The rotations of the log at `logPath` (the files after the first of its chain).
// The chain reader stops at a file outside the dump and log directories; files that
// no longer exist are skipped.
void AddLogRotations(const TPath& logPath, CrashArtifactFileSet& artifacts)
{
    RotatedLogsSet logs(logPath);
    try {
        logs.ReadLogSet();
    } catch (const QorvaneException& e) {
        Logger::Log(TLog::Warn,
                    TFormat(u"Error occurred while trying to get rotated log set: %1", e.CollateMessagesForLog()));
    }
    const std::vector<TPath>& paths = logs.GetPaths();
    const std::size_t n = paths.size();
    // A chain that runs in a circle lists a file more than once: it joins once, and is
    // uploaded when any of its places in the chain lets it.
    std::vector<TPath> order;
    std::map<TPath, bool> allowed;
    for (std::size_t i = 1; i < n; ++i) { // the chain's first file is the log the package holds
        const bool upload = i < kRotationsKeptAtEachEnd || i + kRotationsKeptAtEachEnd >= n;
        const auto [entry, added] = allowed.emplace(paths[i], upload);
        if (added)
            order.push_back(paths[i]);
        else
            entry->second = entry->second || upload;
    }
    Filesystem* fs = Filesystem::GetInstance();
    for (const TPath& path : order) {
        if (!fs->FileExists(path)) {
            Logger::Log(TLog::Info, TFormat(u"Rotated log '%1' no longer exists; it is not included.", path.NativeString()));
            continue;
        }
        auto artifact = CrashArtifactFile::Make(path, fs->FileSize(path), fs->LastWriteTime(path));
        if (!allowed.at(path))
            artifact->SetUploadPermission(UploadPermission::NotAllowedFileTypeDisabledByAdmin);
        artifacts.insert(std::move(artifact));
    }
}

// The application log path of a "crash-manifest-data" annotation: the first member
// named log-file-path (any letter case) whose value is a text; empty when none.
TPath LogPathOfAnnotation(const TString& annotation)
{
    Json::Value value;
    try {
        value = Json::Parse(annotation.toStdString());
    } catch (const std::exception&) {
        return {};
    }
    if (!value.is_object())
        return {};
    for (const auto& [name, member] : Json::GetObject(value))
        if (Json::KeyIs(name, s_LogFilePathManifestKey) && member.is_string())
            return TPath(TString::fromStdString(Json::GetString(member)));
    return {};
}

// The manifest the crashed product wrote. Text that is no JSON (yet: the product may
// still be writing it) fails the package for this run and is read again on the next.
// A file too large to read, or JSON that is no object, can never serve: the crash is
// packaged without it. The product's file stays where it is in every case.
std::shared_ptr<CrashManifest> LoadProductManifest(const TPath& path)
{
    try {
        return JsonFileSerializedObject::Load<CrashManifest>(path);
    } catch (const JsonFileSerializedObject::RecordTooLarge&) {
        // Logged where it was refused.
    } catch (const Json::TypeError& e) {
        Logger::Log(TLog::Warn, TFormat(u"The crash manifest '%1' is not a JSON object (%2).", path.NativeString(),
                                        TString::fromUtf8(e.what())));
    }
    Logger::Log(TLog::Warn, TFormat(u"The crash is packaged without the manifest '%1'.", path.NativeString()));
    return {};
}

// What is appended to a package name to name the longest file derived from it: the
// state file of the longest status, its metadata record, and the suffix of the
// temporary name every record is written under first (".tmp-" and 32 hex digits).
constexpr std::size_t kLongestDerivedSuffixBytes =
    sizeof(".crash-package.pendingretry.metadata") - 1 + sizeof(".tmp-") - 1 + 32;
// "~" and the hex digits of the digest that a cut name ends with.
constexpr std::size_t kDigestHexDigits = 8;

// The text that tells one crash of a process from another (see PackageNameOf).
TString PackageKeyOf(const CrashArtifactFile& artifact)
{
    if (artifact.HasCrashCorrelationId())
        return artifact.GetCrashCorrelationId().ToString(TUUIDFormatCompact);
    if (artifact.HasGuidInFilename())
        return artifact.GetGuidInFilename().ToString(TUUIDFormatCompact);
    if (artifact.HasCrashTimestamp())
        return TString::number(artifact.GetCrashTimestamp());
    if (artifact.HasProcessStartDateTime())
        return artifact.GetProcessStartDateTime();
    return TString::number(DateTimeUtils::GetAsUnixTime(artifact.GetLastWriteTime()));
}

// The bytes of a name, as a file name holds them (those that are no UTF-8 included).
QByteArray NameBytes(const TString& name)
{
    return QByteArray::fromStdString(name.toStdString());
}

// The first `bytes` bytes of `text` in UTF-8, never cutting a character in two.
QByteArray CutUtf8(const QByteArray& text, std::size_t bytes)
{
    std::size_t end = std::min<std::size_t>(bytes, std::size_t(text.size()));
    while (end > 0 && end < std::size_t(text.size()) && (std::uint8_t(text[qsizetype(end)]) & 0xC0) == 0x80)
        --end;
    return text.left(qsizetype(end));
}

} // namespace

const std::size_t CrashPackage::kMaxPackageNameBytes = NAME_MAX - kLongestDerivedSuffixBytes;

TString CrashPackage::PackageNameOf(const CrashArtifactFile& artifact, bool whole, int generation)
{
    const bool named = artifact.HasCrashProcessName() && artifact.HasPid();
    const QByteArray process = named ? NameBytes(artifact.GetCrashProcessName()) : QByteArray();
    const TString key = generation > 1 ? TFormatVerbatim(u"%1.%2", PackageKeyOf(artifact), TString::number(generation))
                                       : PackageKeyOf(artifact);
    const QByteArray tail =
        NameBytes(named ? TFormatVerbatim(u".%1.%2", TString::number(artifact.GetCrashProcessId()), key) : key);
    const QByteArray name = process + tail;
    if (whole || std::size_t(name.size()) <= kMaxPackageNameBytes)
        return TString::fromUtf8(name.constData(), name.size());
    const QByteArray digest =
        "~" + QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex().left(kDigestHexDigits);
    const std::size_t room = kMaxPackageNameBytes - std::size_t(digest.size());
    // The pid and key tell crashes apart: the process name gives way first, then the rest.
    const QByteArray fitted = std::size_t(tail.size()) < room
                                  ? CutUtf8(process, room - std::size_t(tail.size())) + digest + tail
                                  : CutUtf8(name, room) + digest;
    return TString::fromUtf8(fitted.constData(), fitted.size());
}

CrashPackage::CrashPackage(const TString& packageName, const CrashArtifactFileSet& artifacts, bool uploadFullDumps)
    : Package(packageName, PackageType::CrashPackage)
{
    const DirectoryConfinement confinement = DirectoryConfinement::FromConfig();
    CrashArtifactFileSet working;
    std::shared_ptr<CrashArtifactFile> primary;
    std::shared_ptr<CrashArtifactFile> productManifest;
    for (const auto& artifact : artifacts) {
        working.insert(artifact);
        if (artifact->IsPrimaryDumpFile())
            primary = artifact;
        if (artifact->GetType() == CrashArtifactFileType::Manifest)
            productManifest = artifact;
        if (artifact->GetType() == CrashArtifactFileType::ProcessFullDump && !uploadFullDumps)
            artifact->SetUploadPermission(UploadPermission::NotAllowedFileTypeDisabledByAdmin);
        if (artifact->GetType() == CrashArtifactFileType::ErrorLog)
            AddLogRotations(artifact->GetFullFilename(), working);
    }
    if (!primary)
        throw QorvaneException(u"Package does not contain a primary crash dump file.");

    if (dynamic_cast<const CrashpadMinidumpArtifactFile*>(primary.get()) &&
        std::none_of(working.begin(), working.end(),
                     [](const auto& a) { return a->GetType() == CrashArtifactFileType::ErrorLog; }))
        TakeInApplicationLog(*primary, working, confinement);

    if (productManifest)
        m_crashManifest = LoadProductManifest(productManifest->GetFullFilename());
    if (!m_crashManifest) {
        const TPath directory = primary->GetFullFilename().Parent();
        m_crashManifest = std::make_shared<CrashManifest>(Json::Value::object());
        m_crashManifest->SetFilePath(directory / TPath(GenerateCrashManifestFilenameForNonBreakpadMinidump(packageName)));
        m_crashManifest->Save();
    }
    if (!m_crashManifest->IsManifestUpdated()) {
        LeaveOutWhatDoesNotFit(working);
        const TString correlation = primary->HasCrashCorrelationId()
                                        ? primary->GetCrashCorrelationId().ToString(TUUIDFormatCompact)
                                        : packageName;
        m_crashManifest->UpdateManifest(packageName, working, uploadFullDumps, correlation);
        // Completed here: the package holds every file found for the crash that its state
        // file can list, also those beyond the manifest's limit.
        m_artifacts = std::move(working);
    } else {
        // A manifest the product completed names the files, but only the crash's own.
        m_artifacts = AcceptListedFiles(artifacts, confinement);
        LeaveOutWhatDoesNotFit(m_artifacts);
    }
    Filesystem* fs = Filesystem::GetInstance();
    for (const auto& artifact : m_artifacts) {
        FileStamp now = FileStamp::Coarse(artifact->GetSize(), artifact->GetLastWriteTime());
        try {
            now = fs->StampOf(artifact->GetFullFilename());
        } catch (const TPath::Exception&) {
            // Gone already: known by what the listing saw.
        }
        Index(artifact, now);
    }
    ReplaceDataFilePath(PackageDataFile::ManifestFile, m_crashManifest->GetFilePath());
}

void CrashPackage::LeaveOutWhatDoesNotFit(CrashArtifactFileSet& files)
{
    const std::vector<std::shared_ptr<CrashArtifactFile>> left = KeepWhatFits(files);
    if (left.empty())
        return;
    for (const auto& artifact : left) {
        m_leftOut.insert(artifact->GetFullFilename());
        m_taken.erase(artifact->GetFullFilename());
    }
    Logger::Log(TLog::Warn, TFormat(u"Crash '%1' has %2 files, more than one package can hold: %3 of them are sent, "
                                    u"and the other %4 are left where they are, among them '%5'.",
                                    GetPackageName(), std::uint64_t(files.size() + left.size()),
                                    std::uint64_t(files.size()), std::uint64_t(left.size()),
                                    left.front()->GetFullFilename().NativeString()));
}

void CrashPackage::Index(const std::shared_ptr<CrashArtifactFile>& artifact, const FileStamp& accepted)
{
    m_taken.emplace(artifact->GetFullFilename(), Taken{accepted, std::nullopt});
}

CrashArtifactFileSet CrashPackage::AcceptListedFiles(const CrashArtifactFileSet& crashFiles,
                                                     const DirectoryConfinement& confinement) const
{
    Filesystem* fs = Filesystem::GetInstance();
    CrashArtifactFileSet accepted;
    for (const auto& listed : m_crashManifest->GetCrashArtifactFiles()) {
        const TPath& path = listed->GetFullFilename();
        std::shared_ptr<CrashArtifactFile> artifact;
        TString refusal;
        if (listed->GetType() == CrashArtifactFileType::Unknown) {
            refusal = u"it is not a supported crash artifact file";
        } else if (const auto found = crashFiles.find(listed); found != crashFiles.end()) {
            artifact = *found; // as found now, not as the product wrote it
        } else if (confinement.MayDelete(path)) {
            // The dump directories are listed crash by crash: this file is another's.
            refusal = u"it lies in a dump directory but is no file of this crash";
        } else if (fs->FileExists(path)) {
            artifact = CrashArtifactFile::Make(path, fs->FileSize(path), fs->LastWriteTime(path));
        } else {
            refusal = u"it does not exist";
        }
        if (!artifact) {
            Logger::Log(TLog::Warn, TFormat(u"The crash manifest '%1' lists '%2', which is not taken into package "
                                            u"'%3': %4.",
                                            m_crashManifest->GetFilePath().NativeString(), path.NativeString(),
                                            GetPackageName(), refusal));
            continue;
        }
        artifact->SetUploadPermission(listed->GetUploadPermission());
        accepted.insert(artifact);
    }
    return accepted;
}

CrashPackage::CrashPackage(const Json::Value& json) : Package(json)
{
    bool recorded = false;
    CrashArtifactFileSet earlier;
    for (const auto& [name, value] : Json::GetObject(json)) {
        if (Json::KeyIs(name, s_AcceptedFilesKey)) {
            CrashManifest::ReadArtifactList(value, m_artifacts, [this](const auto& artifact, const Json::Object& entry) {
                // Stored before stamps were: known by size and time to the second.
                const std::optional<FileStamp> exact = FileStamp::ReadExactMembers(entry, artifact->GetSize());
                Index(artifact, exact ? *exact : FileStamp::Coarse(artifact->GetSize(), artifact->GetLastWriteTime()));
                for (const auto& [key, member] : entry)
                    if (Json::KeyIs(key, TString::fromLatin1(s_ZippedKey)))
                        m_taken.at(artifact->GetFullFilename()).zipped = FileStamp::FromJson(member);
            });
            recorded = true;
        } else if (Json::KeyIs(name, s_ArtifactFilesKey)) {
            CrashManifest::ReadArtifactList(value, earlier);
        } else if (Json::KeyIs(name, s_ManifestAsWrittenKey) && value.is_object()) {
            ReadManifestAsWritten(Json::GetObject(value));
        }
    }
    LoadManifest();
    m_acceptedRecorded = recorded;
    if (!recorded)
        KeepOwnFilesOf(earlier);
    // A list an earlier version wrote may be too long to be written again once it grows.
    LeaveOutWhatDoesNotFit(m_artifacts);
}

void CrashPackage::LoadManifest()
{
    if (!IsDataFileSet(PackageDataFile::ManifestFile)) {
        Logger::Log(TLog::Warn, u"Package file does not contain path to package manifest!");
        return;
    }
    const TPath manifestPath = GetDataFilePath(PackageDataFile::ManifestFile);
    try {
        m_crashManifest = JsonFileSerializedObject::Load<CrashManifest>(manifestPath);
    } catch (const Unreadable&) {
        // Not read this time is not gone: without it the package would read as one without
        // its facts (marked as holding full dumps, say). The package is not read now at all.
        throw;
    } catch (const QorvaneException& e) {
        Logger::Log(TLog::Warn, TFormat(u"Error occurred when trying to load manifest file '%1'. Error message: '%2'",
                                        manifestPath.NativeString(), e.CollateMessagesForLog()));
    } catch (const Json::TypeError& e) {
        // A manifest the crashed product wrote may hold anything: it costs this
        // package its manifest, never the package itself.
        Logger::Log(TLog::Warn, TFormat(u"Error occurred when trying to load manifest file '%1'. Error message: '%2'",
                                        manifestPath.NativeString(), TString::fromUtf8(e.what())));
    }
}

void CrashPackage::KeepOwnFilesOf(CrashArtifactFileSet known)
{
    if (m_crashManifest)
        known.insert(m_crashManifest->GetCrashArtifactFiles().begin(), m_crashManifest->GetCrashArtifactFiles().end());
    // Which of these files the package accepted was not recorded: in the dump directories
    // only the files of a supported kind that are named for this crash are taken as its own.
    const DirectoryConfinement confinement = DirectoryConfinement::FromConfig();
    for (const auto& artifact : known) {
        if ((!confinement.MayDelete(artifact->GetFullFilename()) ||
             (artifact->GetType() != CrashArtifactFileType::Unknown &&
              (PackageNameOf(*artifact) == GetPackageName() || PackageNameOf(*artifact, true) == GetPackageName()))) &&
            m_artifacts.insert(artifact).second)
            Index(artifact, FileStamp::Coarse(artifact->GetSize(), artifact->GetLastWriteTime()));
    }
}

Json::Value CrashPackage::ToJson() const
{
    Json::Value json = Package::ToJson();
    Json::Value list = Json::Value::array();
    for (const auto& artifact : m_artifacts) {
        Json::Object entry = artifact->ToJsonObject();
        if (m_acceptedRecorded) {
            const Taken& taken = m_taken.at(artifact->GetFullFilename());
            taken.accepted.AddExactMembers(entry);
            if (taken.zipped)
                entry.emplace_back(s_ZippedKey, taken.zipped->ToJson());
        }
        list.push_back(Json::Value(std::move(entry)));
    }
    // A package stored before keeps its list where it was: its sizes and times may be a
    // product's claims, never to be taken for those of the files it accepted.
    json[(m_acceptedRecorded ? s_AcceptedFilesKey : s_ArtifactFilesKey).toStdString()] = std::move(list);
    if (m_manifestAsWritten) {
        Json::Object written = m_manifestAsWritten->ToJsonObject();
        m_manifestWrittenStamp.AddExactMembers(written);
        json[s_ManifestAsWrittenKey.toStdString()] = Json::Value(std::move(written));
    }
    return json;
}

void CrashPackage::ReadManifestAsWritten(const Json::Object& object)
{
    try {
        m_manifestAsWritten = CrashArtifactFile::Make(object);
        const std::optional<FileStamp> exact = FileStamp::ReadExactMembers(object, m_manifestAsWritten->GetSize());
        m_manifestWrittenStamp = exact ? *exact
                                       : FileStamp::Coarse(m_manifestAsWritten->GetSize(),
                                                           m_manifestAsWritten->GetLastWriteTime());
    } catch (const QorvaneException& e) {
        Logger::Log(TLog::Warn, TFormat(u"Ignoring the entry '%1' of package '%2': %3", s_ManifestAsWrittenKey,
                                        GetPackageName(), e.CollateMessagesForLog()));
    }
    // One of another file is no record of the manifest's.
    if (m_manifestAsWritten && (!IsDataFileSet(PackageDataFile::ManifestFile) ||
                                !(m_manifestAsWritten->GetFullFilename() == GetDataFilePath(PackageDataFile::ManifestFile))))
        m_manifestAsWritten.reset();
}

FileVersion CrashPackage::ManifestSinceWritten() const
{
    if (!m_manifestAsWritten)
        return FileVersion::Same;
    const TPath path = m_manifestAsWritten->GetFullFilename();
    Filesystem* fs = Filesystem::GetInstance();
    return fs->FileExists(path) ? fs->HoldsVersion(path, m_manifestWrittenStamp) : FileVersion::Same;
}

void CrashPackage::RecordManifestAsWritten()
{
    const TPath path = GetCrashManifest()->GetFilePath();
    Filesystem* fs = Filesystem::GetInstance();
    if (!fs->FileExists(path))
        return;
    FileStamp stamp = fs->StampOf(path);
    if (m_manifestAsWritten && m_manifestAsWritten->GetFullFilename() == path && m_manifestWrittenStamp.exact &&
        m_manifestWrittenStamp.Matches(stamp))
        return;
    // Known by its bytes too: a copy of it put in its place is still the manifest written.
    stamp.crc32 = fs->Crc32Of(path);
    m_manifestAsWritten =
        CrashArtifactFile::Make(path, stamp.size, DateTime::FromUnixTime(stamp.lastWriteNs / 1000000000, false));
    m_manifestWrittenStamp = stamp;
    if (!GetFilePath().IsEmpty())
        Save();
}

CrashPackage::~CrashPackage() = default;

void CrashPackage::TakeInApplicationLog(const CrashArtifactFile& dump, CrashArtifactFileSet& artifacts,
                                        const DirectoryConfinement& confinement) const
{
    const TPath dumpPath = dump.GetFullFilename();
    const std::optional<TString> annotation = ReadCrashpadSimpleAnnotation(dumpPath, s_CrashManifestAnnotationKey);
    if (!annotation) {
        Logger::Log(TLog::Warn, TFormat(u"Crashpad minidump '%1' does not contain a '%2' annotation; the application "
                                        u"log cannot be included in the crash upload.",
                                        dumpPath.NativeString(), s_CrashManifestAnnotationKey));
        return;
    }
    const TPath logPath = LogPathOfAnnotation(*annotation);
    if (logPath.IsEmpty()) {
        Logger::Log(TLog::Warn, TFormat(u"Crashpad crash manifest annotation in '%1' does not contain an application "
                                        u"log path; the application log cannot be included in the crash upload.",
                                        dumpPath.NativeString()));
        return;
    }
    // The annotation was written by the crashed process: it may name any file.
    if (!confinement.MayRead(logPath)) {
        Logger::Log(TLog::Warn, TFormat(u"Application log '%1' referenced by Crashpad crash '%2' lies outside the "
                                        u"configured dump and log directories; the application log will not be "
                                        u"included.",
                                        logPath.NativeString(), dumpPath.NativeString()));
        return;
    }
    Filesystem* fs = Filesystem::GetInstance();
    if (!fs->FileExists(logPath)) {
        Logger::Log(TLog::Info, TFormat(u"Application log '%1' referenced by Crashpad crash '%2' no longer exists; "
                                        u"skipping log inclusion.",
                                        logPath.NativeString(), dumpPath.NativeString()));
        return;
    }
    const TPath copy = dumpPath.ReplaceExtension(s_CrashpadLogSnapshotExtension);
    if (!fs->CopyFile(logPath, copy)) {
        Logger::Log(TLog::Warn, TFormat(u"Failed to copy application log '%1' to '%2' for Crashpad crash upload; the "
                                        u"application log will not be included.",
                                        logPath.NativeString(), copy.NativeString()));
        return;
    }
    artifacts.insert(CrashArtifactFile::MakeErrorLog(copy, fs->FileSize(copy), fs->LastWriteTime(copy)));
    // The chain is followed from the file the copy's open-log event names.
    AddLogRotations(copy, artifacts);
}

std::shared_ptr<CrashManifest> CrashPackage::GetCrashManifest() const
{
    if (!m_crashManifest)
        throw QorvaneException(u"Manifest failed to load on package construction. See warnings in log file for details.",
                               TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F232E32()));
    return m_crashManifest;
}

void CrashPackage::AddRelatedCrashPackages(const RelatedCrashPackages& relatedCrashPackages)
{
    const std::shared_ptr<CrashManifest> manifest = GetCrashManifest();
    // The manifest is the reporter's only as it left it: one written again since is the
    // product's, and is not written over; nor is one that cannot be told now.
    switch (ManifestSinceWritten()) {
    case FileVersion::Same:
        break;
    case FileVersion::Other:
        Logger::Log(TLog::Warn, TFormat(u"The crash manifest '%1' of package '%2' has changed since it was completed; "
                                        u"it is left as it is.",
                                        manifest->GetFilePath().NativeString(), GetPackageName()));
        return;
    case FileVersion::CannotTell:
        Logger::Log(TLog::Warn, TFormat(u"The crash manifest '%1' of package '%2' cannot be examined now; it is "
                                        u"linked by a later run.",
                                        manifest->GetFilePath().NativeString(), GetPackageName()));
        return;
    }
    manifest->AddRelatedCrashPackages(relatedCrashPackages);
    // Linking is the reporter's last write of the manifest. Recorded after it, in the state
    // file: a run stopped in between leaves no record, and the next run's linking, which
    // then writes nothing, records the manifest as it finds it.
    RecordManifestAsWritten();
}

TPath CrashPackage::GetPackageDirectory() const
{
    const CrashArtifactFileSet& artifacts = GetCrashManifest()->GetCrashArtifactFiles();
    return artifacts.empty() ? TPath() : (*artifacts.begin())->GetFullFilename().Parent();
}

bool CrashPackage::IsCrashPackageContainedInOwnDirectory() const
{
    const std::shared_ptr<CrashManifest> manifest = GetCrashManifest();
    try {
        if (manifest->CompareManifestVersion(u"1.0") <= 0)
            return false;
    } catch (const std::exception&) {
        // A version that is no text, or does not read as numbers (of any size): fall
        // back to the package name, so a manifest cannot stop the clean-up for good.
        return GetPackageDirectory().NativeString().contains(GetPackageName());
    }
    // A correlation id of another JSON type counts as none.
    TString correlationId;
    try {
        correlationId = manifest->GetValueAsString(Param::CrashCorrelationId);
    } catch (const Json::TypeError&) {
    }
    return GetPackageDirectory().NativeString().contains(correlationId);
}

namespace {

// A manifest value read for a getter: without a manifest, or when the crashed product
// wrote a value of another JSON type, the fallback.
template <typename T, typename Read>
T ManifestValue(const std::shared_ptr<CrashManifest>& manifest, Param param, T fallback, Read read)
{
    if (!manifest)
        return fallback;
    try {
        return read(*manifest, param);
    } catch (const Json::TypeError& e) {
        Logger::Log(TLog::Warn, TFormat(u"Crash manifest '%1' holds an unexpected value under '%2': %3",
                                        manifest->GetFilePath().NativeString(),
                                        CrashManifest::ConvertParamToString(param), TString::fromUtf8(e.what())));
        return fallback;
    }
}

} // namespace

TString CrashPackage::ManifestText(Param param) const
{
    return ManifestValue(m_crashManifest, param, s_Unknown,
                         [](const CrashManifest& m, Param p) { return m.GetValueAsString(p); });
}

TString CrashPackage::GetCrashPackageType() const { return ManifestText(Param::PackageType); }
TString CrashPackage::GetCrashHostName() const { return ManifestText(Param::Host); }
TString CrashPackage::GetCrashDomainName() const { return ManifestText(Param::Domain); }
TString CrashPackage::GetCrashProcessName() const { return ManifestText(Param::Executable); }
TString CrashPackage::GetCrashCorrelationId() const { return ManifestText(Param::CrashCorrelationId); }
TString CrashPackage::GetProductBuild() const { return ManifestText(Param::ProductBuild); }
TString CrashPackage::GetProductEdition() const { return ManifestText(Param::Edition); }
TString CrashPackage::GetSystemOS() const { return ManifestText(Param::Os); }
TString CrashPackage::GetSystemOSVersion() const { return ManifestText(Param::OsVersion); }
TString CrashPackage::GetSystemOSArchitecture() const { return ManifestText(Param::ProcessorArchitecture); }

std::int64_t CrashPackage::GetCrashProcessId() const
{
    return ManifestValue(m_crashManifest, Param::Pid, std::int64_t(0),
                         [](const CrashManifest& m, Param p) { return m.GetValueAsLong(p); });
}

std::int64_t CrashPackage::GetCrashTimestamp() const
{
    return ManifestValue(m_crashManifest, Param::Timestamp, std::int64_t(0),
                         [](const CrashManifest& m, Param p) { return m.GetValueAsLong(p); });
}

bool CrashPackage::GetUploadFullDumps() const
{
    // A mark that cannot be read counts as set: full dumps stay out rather than in.
    return ManifestValue(m_crashManifest, Param::UploadFullDumps, true,
                         [](const CrashManifest& m, Param p) { return m.GetValueAsBool(p); });
}

TString CrashPackage::GetPackageUploadName() const
{
    return GetLocalPackageId().ToString(TUUIDFormatCompact);
}

TString CrashPackage::ToString() const
{
    Json::Value json = Json::Value::object();
    json["package-name"] = GetPackageName().toStdString();
    if (!GetRemotePackageId().isEmpty())
        json["issue-id"] = GetRemotePackageId().toStdString();
    return TString::fromStdString(Json::Write(json));
}

const CrashPackage::Taken* CrashPackage::AcceptedFileAt(const TPath& path) const
{
    if (!m_acceptedRecorded ||
        (IsDataFileSet(PackageDataFile::ManifestFile) && GetDataFilePath(PackageDataFile::ManifestFile) == path))
        return nullptr;
    const auto found = m_taken.find(path);
    return found == m_taken.end() ? nullptr : &found->second;
}

bool CrashPackage::HasChangedSinceTaken(const TPath& file) const
{
    return VersionSinceTaken(file) == FileVersion::Other;
}

bool CrashPackage::HoldsAsItIsNow(const TPath& file) const
{
    const Taken* taken = AcceptedFileAt(file);
    return taken && Filesystem::GetInstance()->HoldsVersion(file, taken->zipped ? *taken->zipped : taken->accepted) ==
                        FileVersion::Same;
}

void CrashPackage::RecordZipped(const std::map<TPath, FileStamp>& taken)
{
    for (const auto& [path, stamp] : taken)
        if (const auto found = m_taken.find(path); found != m_taken.end())
            found->second.zipped = stamp;
}

bool CrashPackage::HasChangedSincePackaged(const CrashArtifactFile& found)
{
    if (!AcceptedFileAt(found.GetFullFilename()))
        return false;
    // A zip still to be made takes the file as it is then. One that cannot be told now has
    // not changed: a later run tells.
    return VersionSinceTaken(found.GetFullFilename()) == FileVersion::Other && !WillZipAnew();
}

FileVersion CrashPackage::VersionSinceTaken(const TPath& path) const
{
    const Taken* taken = AcceptedFileAt(path);
    if (!taken)
        return FileVersion::Same;
    Filesystem* fs = Filesystem::GetInstance();
    // Gone: nothing changed; a deletion reports what fails.
    return fs->FileExists(path) ? fs->HoldsVersion(path, taken->zipped ? *taken->zipped : taken->accepted)
                                : FileVersion::Same;
}

std::vector<TPath> CrashPackage::GetFiles() const
{
    const std::shared_ptr<CrashManifest> manifest = GetCrashManifest();
    std::vector<TPath> files;
    for (const auto& artifact : m_artifacts)
        if (artifact->GetUploadPermission() == UploadPermission::Allowed &&
            artifact->GetType() != CrashArtifactFileType::Manifest)
            files.push_back(artifact->GetFullFilename());
    files.push_back(manifest->GetFilePath());
    return files;
}

bool CrashPackage::DeleteCrashDirectory(const DirectoryConfinement& confinement, const TPath& manifestPath,
                                        TString& deleted) const
{
    TPath crashDirectory;
    if (!m_artifacts.empty())
        crashDirectory = confinement.CrashDirectoryOf((*m_artifacts.begin())->GetFullFilename().Parent());
    if (crashDirectory.IsEmpty()) // the first file may be a rotated log: try beside the primary dump
        crashDirectory = confinement.CrashDirectoryOf(manifestPath.Parent());
    if (crashDirectory.IsEmpty())
        return true; // no folder of the crash's own: nothing to remove
    // Empty folders below it that held artifacts go first, deepest first; a folder
    // that still holds anything stays, and so does the crash's folder then.
    std::set<TPath> folders;
    for (const auto& artifact : m_artifacts)
        for (TPath dir = artifact->GetFullFilename().Parent(); dir.IsInside(crashDirectory) && !(dir == crashDirectory);
             dir = dir.Parent())
            folders.insert(dir);
    std::vector<TPath> deepestFirst(folders.begin(), folders.end());
    std::sort(deepestFirst.begin(), deepestFirst.end(), [](const TPath& a, const TPath& b) {
        return a.toVector().size() > b.toVector().size();
    });
    Filesystem* fs = Filesystem::GetInstance();
    for (const TPath& dir : deepestFirst)
        if (fs->DirectoryExists(dir) && fs->RemovePath(dir))
            deleted += dir.NativeString().Shown() + u"\n";
    // What is left in it is no file of this package (one changed since it was taken in,
    // one it never took): the folder stays with it, and the package is done.
    std::error_code error;
    if (!std::filesystem::is_empty(std::filesystem::path(crashDirectory.NativeBytes()), error) && !error) {
        Logger::Log(TLog::Detail, TFormat(u"Keeping folder '%1': it holds files that are no part of package '%2'.",
                                          crashDirectory.NativeString(), GetPackageName()));
        return true;
    }
    return TryDeletePath(crashDirectory, deleted);
}

void CrashPackage::DeleteAllFiles()
{
    Logger::Log(TLog::Detail, TFormat(u"Deleting package and dump files for package '%1'", GetPackageName()));
    TString deleted;
    bool deletedAll = true;
    const DirectoryConfinement confinement = DirectoryConfinement::FromConfig();
    const TPath manifestPath =
        IsDataFileSet(PackageDataFile::ManifestFile) ? GetDataFilePath(PackageDataFile::ManifestFile) : TPath();
    // Whether each file is still as the package took it, told before anything goes: one that
    // cannot be told now keeps the whole package for a later run, which can tell.
    const FileVersion manifestVersion = ManifestSinceWritten();
    TPath untold = manifestVersion == FileVersion::CannotTell ? manifestPath : TPath();
    std::map<TPath, FileVersion> versions;
    for (const auto& artifact : m_artifacts) {
        const TPath path = artifact->GetFullFilename();
        if (path == manifestPath || artifact->GetType() == CrashArtifactFileType::Manifest ||
            !confinement.MayDelete(path))
            continue;
        const FileVersion version = VersionSinceTaken(path);
        versions.emplace(path, version);
        if (version == FileVersion::CannotTell && untold.IsEmpty())
            untold = path;
    }
    if (!untold.IsEmpty()) {
        Logger::Log(TLog::Warn, TFormat(u"Package '%1' is not deleted now: whether its file '%2' is still as the "
                                        u"package took it cannot be told now. A later run deletes it.",
                                        GetPackageName(), untold.NativeString()));
        return;
    }
    // A manifest written again since the reporter completed it is the product's now.
    const bool keepManifest = manifestVersion == FileVersion::Other;
    if (keepManifest)
        Logger::Log(TLog::Info, TFormat(u"Keeping '%1': it has changed since package '%2' completed it.",
                                        manifestPath.NativeString(), GetPackageName()));
    // The state file names every file of the crash; a package stored before it did
    // knows them only from its manifest.
    if (m_artifacts.empty() && !m_crashManifest) {
        Logger::Log(TLog::Warn, TFormat(u"Cannot delete dump files for package '%1', because the manifest failed to load",
                                        GetPackageName()));
    } else {
        const auto changed = [&](const TPath& path) {
            const auto found = versions.find(path);
            return found != versions.end() && found->second == FileVersion::Other;
        };
        // A dump that changed since the package took it in is packaged again by the next
        // scan under a name of its own, found next to the name this package holds. So the
        // package stays whole, its state file with it, until that dump is gone: deleted
        // now, the dump would be packaged again under this very name, which the service has.
        for (const auto& artifact : m_artifacts) {
            const TPath path = artifact->GetFullFilename();
            if (artifact->IsPrimaryDumpFile() && changed(path)) {
                Logger::Log(TLog::Info, TFormat(u"Keeping '%1': it has changed since package '%2' took it in, and is "
                                                u"packaged again on its own.",
                                                path.NativeString(), GetPackageName()));
                return;
            }
        }
        for (const auto& artifact : m_artifacts) {
            const TPath path = artifact->GetFullFilename();
            if (path == manifestPath)
                continue; // the package's own record: it goes below
            // Another manifest the product wrote for the crash goes up with no package (the
            // zip holds the package's own): it stays where it is.
            if (artifact->GetType() == CrashArtifactFileType::Manifest) {
                Logger::Log(TLog::Detail, TFormat(u"Keeping '%1': it is another manifest of the crash, not uploaded "
                                                  u"with package '%2'.",
                                                  path.NativeString(), GetPackageName()));
                continue;
            }
            Logger::Log(TLog::Detail, TFormat(u"Deleting dump file '%1'", path.NativeString()));
            if (!deletedAll)
                continue;
            // Rotated product logs belong to the product, not to the crash.
            if (!confinement.MayDelete(path)) {
                Logger::Log(TLog::Detail, TFormat(u"Keeping '%1': it lies outside the dump directories.",
                                                  path.NativeString()));
                continue;
            }
            if (changed(path)) {
                Logger::Log(TLog::Info, TFormat(u"Keeping '%1': it has changed since package '%2' took it in, and is "
                                                u"packaged again on its own.",
                                                path.NativeString(), GetPackageName()));
                continue;
            }
            deletedAll = TryDeletePath(path, deleted);
        }
        if (!keepManifest && deletedAll && !manifestPath.IsEmpty() && confinement.MayDelete(manifestPath))
            deletedAll = TryDeleteOwnFile(manifestPath, deleted);
        // Without its manifest the crash's folder is known by its name alone.
        const bool ownDirectory = !m_crashManifest || IsCrashPackageContainedInOwnDirectory();
        if (deletedAll && ownDirectory)
            deletedAll = DeleteCrashDirectory(confinement, manifestPath, deleted);
    }
    if (deletedAll && DeleteMetaDataFiles(deleted, !keepManifest))
        TryDeleteStateFile(deleted);
    LogCleanedUp(deleted);
}

std::shared_ptr<PackageMetadata> CrashPackage::GetPackageMetadata()
{
    if (m_packageMetadata)
        return m_packageMetadata;
    // What the collection service is sent: a process name's bytes that are no UTF-8 shown escaped.
    auto metadata = std::make_shared<CrashPackageMetadata>(GetCrashHostName().BytesShown(),
                                                           GetCrashDomainName().BytesShown(),
                                                           GetCrashProcessName().BytesShown());
    const TPath path = MetadataFileFor(GetFilePath());
    metadata->SetFilePath(path);
    metadata->Save();
    m_packageMetadata = metadata;
    SetDataFilePath(PackageDataFile::PackageMetadataFile, path);
    return metadata;
}

} // namespace QorErrorReporting
