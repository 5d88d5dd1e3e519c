#include "Package.h"

#include "Config.h"
#include "EnumNames.h"
#include "Filesystem.h"
#include "Logger.h"
#include "PackageEncryptionMetadata.h"
#include "PackageMetadata.h"
#include "PackageUploadProgress.h"
#include "qorcore/PathUtils.h"
#include "qorcoredata/FeatureFlags.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/TFormat.h"

#include <algorithm>
#include <string>

namespace QorErrorReporting {

const std::map<PackageType, TString> s_packageTypeKeysMap = {
    {PackageType::UnknownPackage, u"unknown-package"},
    {PackageType::CrashPackage, u"crash-package"},
    {PackageType::ZippedLogsPackage, u"zipped-logs-package"},
};

const std::map<PackageDataFile, TString> s_dataFilePathsKeysMap = {
    {PackageDataFile::UnknownFile, u"unknown-file"},
    {PackageDataFile::ManifestFile, u"manifest-file"},
    {PackageDataFile::ZippedPackageFile, u"zipped-package-file"},
    {PackageDataFile::QorEncryptionMetadataFile, u"qor-encryption-metadata-file"},
    {PackageDataFile::EncryptedPackageFile, u"encrypted-package-file"},
    {PackageDataFile::PartsUploadedFile, u"parts-uploaded-file"},
    {PackageDataFile::PackageMetadataFile, u"package-metadata-file"},
};

const std::map<UploadStatus, TString> s_uploadStatusMap = {
    {UploadStatus::Unknown, u"Unknown"},
    {UploadStatus::Pending, u"Pending"},
    {UploadStatus::Started, u"Started"},
    {UploadStatus::PendingRetry, u"PendingRetry"},
    {UploadStatus::Failed, u"Failed"},
    {UploadStatus::Complete, u"Complete"},
};

namespace {

const TString s_PackageNameKey = u"package-name";
const TString s_PackageTypeKey = u"package-type";
const TString s_LocalPackageIdKey = u"local-package-id";
const TString s_RemotePackageIdKey = u"remote-package-id";
const TString s_DataFilesKey = u"package-data-files";
const TString s_UploadStatusKey = u"upload-status";
const TString s_UploadResultsKey = u"upload-results";
// The generations of the last batches of derived files recorded. A state file without them
// was written before batches had names of their own: what it records is of the first.
const TString s_ZipGenerationKey = u"zip-generation";
const TString s_EncryptionGenerationKey = u"encryption-generation";
// What the upload keeps of the attempt under way; an object, which earlier versions pass over.
const TString s_AttemptKey = u"attempt";
// Far beyond any a package reaches, and far from overflowing when counted on.
constexpr std::uint64_t kMaxGeneration = 1u << 30;

const TString s_ZipExtension = u"zip";
// Read only: the name of state files written before the package name was stored.
const TString s_CrashIdKey = u"crash-correlation-id";

const TString s_UploadProgressExtension = u".uploaded.parts";
// What a crash package's metadata record appends to the name its state file has when it is made.
const TString s_MetadataExtension = u".metadata";

} // namespace

Package::Package(const TString& name, PackageType type)
    : Package(name, type, TUUID::CreateUUID())
{
}

Package::Package(const TString& name, PackageType type, const TUUID& localId)
    : m_packageName(name), m_packageType(type), m_localPackageId(localId)
{
    ValidatePackage();
}

Package::Package(const Json::Value& json)
{
    std::optional<std::uint64_t> zipGeneration;
    std::optional<std::uint64_t> encryptionGeneration;
    for (const auto& [name, value] : Json::GetObject(json)) {
        if (value.is_string()) {
            const TString text = TString::fromStdString(Json::GetString(value));
            if (Json::KeyIs(name, s_PackageNameKey)) {
                // The package name wins over the correlation id wherever it stands, unless it is empty.
                if (!text.isEmpty())
                    m_packageName = text;
            } else if (Json::KeyIs(name, s_CrashIdKey)) {
                if (m_packageName.isEmpty())
                    m_packageName = text;
            } else if (Json::KeyIs(name, s_PackageTypeKey)) {
                m_packageType = ConvertStringToPackageType(text);
            } else if (Json::KeyIs(name, s_LocalPackageIdKey)) {
                m_localPackageId = TUUID(text);
            } else if (Json::KeyIs(name, s_RemotePackageIdKey)) {
                m_remotePackageId = text;
            } else if (Json::KeyIs(name, s_UploadStatusKey)) {
                m_uploadStatus = ConvertStringToUploadStatus(text);
                m_statusWordRead = text;
            }
        } else if (value.is_object()) {
            if (Json::KeyIs(name, s_DataFilesKey))
                ReadDataFiles(Json::GetObject(value));
            else if (Json::KeyIs(name, s_AttemptKey))
                m_attemptRecord = value;
        } else if (value.is_array()) {
            if (Json::KeyIs(name, s_UploadResultsKey))
                for (const Json::Value& result : Json::GetArray(value))
                    m_uploadResults.emplace_back(Json::GetObject(result));
        } else if (value.is_number_integer()) {
            if (Json::KeyIs(name, s_ZipGenerationKey))
                zipGeneration = Json::GetUInt64(value);
            else if (Json::KeyIs(name, s_EncryptionGenerationKey))
                encryptionGeneration = Json::GetUInt64(value);
        }
    }
    ValidatePackage();
    // A generation beyond reach (no version wrote it) is taken as the last there can be.
    m_zipGeneration = zipGeneration ? int(std::min(*zipGeneration, kMaxGeneration)) : ImpliedZipGeneration();
    m_encryptionGeneration =
        encryptionGeneration ? int(std::min(*encryptionGeneration, kMaxGeneration)) : ImpliedEncryptionGeneration();
}

int Package::ImpliedZipGeneration() const
{
    return m_packageType == PackageType::CrashPackage && IsZipped() ? 1 : 0;
}

int Package::ImpliedEncryptionGeneration() const
{
    return IsDataFileSet(PackageDataFile::EncryptedPackageFile) ||
                   IsDataFileSet(PackageDataFile::QorEncryptionMetadataFile)
               ? 1
               : 0;
}

Package::~Package() = default;

void Package::ReadDataFiles(const Json::Object& members)
{
    for (const auto& [name, value] : members) {
        if (!value.is_string())
            continue;
        const PackageDataFile kind = EnumNames::ValueOf(s_dataFilePathsKeysMap, TString::fromStdString(name));
        if (kind == PackageDataFile::UnknownFile && !Json::KeyIs(name, s_dataFilePathsKeysMap.at(kind)))
            continue;
        // The first entry of a kind wins.
        m_dataFiles.emplace(kind, TPath(TString::fromStdString(Json::GetString(value))));
    }
}

Json::Value Package::ToJson() const
{
    Json::Value dataFiles = Json::Value::object();
    for (const auto& [kind, path] : m_dataFiles)
        dataFiles[ConvertPackageDataFileToString(kind).toStdString()] = path.NativeString().toStdString();
    Json::Value results = Json::Value::array();
    for (const UploadResult& result : m_uploadResults)
        results.push_back(Json::Value(result.ToJsonObject()));

    Json::Value json = Json::Value::object();
    json[s_PackageNameKey.toStdString()] = m_packageName.toStdString();
    json[s_PackageTypeKey.toStdString()] = ConvertPackageTypeToString(m_packageType).toStdString();
    json[s_LocalPackageIdKey.toStdString()] = m_localPackageId.ToString(TUUIDFormatHyphenated).toStdString();
    json[s_RemotePackageIdKey.toStdString()] = m_remotePackageId.toStdString();
    json[s_DataFilesKey.toStdString()] = std::move(dataFiles);
    json[s_UploadStatusKey.toStdString()] = ConvertUploadStatusToString(m_uploadStatus).toStdString();
    json[s_UploadResultsKey.toStdString()] = std::move(results);
    // Written where they differ from what a state file without them reads as (see the
    // constructor): most packages keep the form they always had.
    if (m_zipGeneration != ImpliedZipGeneration())
        json[s_ZipGenerationKey.toStdString()] = m_zipGeneration;
    if (m_encryptionGeneration != ImpliedEncryptionGeneration())
        json[s_EncryptionGenerationKey.toStdString()] = m_encryptionGeneration;
    if (m_attemptRecord.is_object())
        json[s_AttemptKey.toStdString()] = m_attemptRecord;
    return json;
}

std::vector<TPath> Package::GetFiles() const
{
    return {};
}

bool Package::HasChangedSinceTaken(const TPath&) const
{
    return false;
}

void Package::RecordZipped(const std::map<TPath, FileStamp>&) {}

std::shared_ptr<PackageMetadata> Package::GetPackageMetadata()
{
    return {};
}

void Package::ValidatePackage() const
{
    if (m_packageName.isEmpty())
        throw QorvaneException(u"Package name is empty!", TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F23E8A4()));
}

TString Package::ConvertPackageTypeToString(PackageType type)
{
    return EnumNames::NameOf(s_packageTypeKeysMap, type);
}

TString Package::ConvertPackageDataFileToString(PackageDataFile kind)
{
    return EnumNames::NameOf(s_dataFilePathsKeysMap, kind);
}

TString Package::ConvertUploadStatusToString(UploadStatus status)
{
    return EnumNames::NameOf(s_uploadStatusMap, status);
}

PackageType Package::ConvertStringToPackageType(const TString& name)
{
    return EnumNames::ValueOf(s_packageTypeKeysMap, name);
}

UploadStatus Package::ConvertStringToUploadStatus(const TString& name)
{
    return EnumNames::ValueOf(s_uploadStatusMap, name);
}

TPath Package::GetDataFilePath(PackageDataFile kind) const
{
    const auto found = m_dataFiles.find(kind);
    if (found == m_dataFiles.end())
        throw QorvaneException(TFormat(u"Data file path '%1' is not set on package '%2'",
                                       ConvertPackageDataFileToString(kind), m_packageName),
                               TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F237F97()));
    return found->second;
}

PackageDataFile Package::UploadFileKind() const
{
    if (FeatureFlags::IsOn(kDisableClientSideEncryptionFlag) && !IsEncrypted())
        return PackageDataFile::ZippedPackageFile;
    return PackageDataFile::EncryptedPackageFile;
}

TPath Package::GetUploadPackagePath()
{
    const auto found = m_dataFiles.find(UploadFileKind());
    return found != m_dataFiles.end() ? found->second : TPath();
}

void Package::ForgetDataFile(PackageDataFile kind, const TString& why)
{
    const TPath path = m_dataFiles.at(kind);
    Logger::Log(TLog::Warn, TFormat(u"Package '%1' no longer uses its %2 file '%3': %4", m_packageName,
                                    ConvertPackageDataFileToString(kind), path.NativeString(), why));
    // Gone before the entry: a run stopped in between finds the entry naming nothing and
    // forgets it then. What runs stopped while writing the file left beside it goes too,
    // and an encrypted file, which nothing can read without its record.
    TString deleted;
    for (const TPath& temporary : Filesystem::GetInstance()->TemporaryFilesLeftBeside(path))
        TryDeletePath(temporary, deleted);
    if (kind == PackageDataFile::EncryptedPackageFile)
        TryDeletePath(path, deleted);
    m_dataFiles.erase(kind);
    Save();
}

template <typename T>
std::shared_ptr<T> Package::LoadRecordOrForget(PackageDataFile kind)
{
    const TPath path = GetDataFilePath(kind);
    TString why;
    try {
        return Load<T>(path);
    } catch (const TPath::Exception&) {
        if (Filesystem::GetInstance()->FileExists(path))
            throw; // there, but not readable now: a later attempt reads it again
        why = u"the file is gone";
    } catch (const QorvaneException& e) {
        why = e.CollateMessagesForLog();
    } catch (const Json::TypeError& e) {
        why = TString::fromUtf8(e.what());
    }
    ForgetDataFile(kind, why);
    return nullptr;
}

const std::shared_ptr<PackageUploadProgress>& Package::LoadUploadProgress()
{
    if (m_uploadProgress || !IsDataFileSet(PackageDataFile::PartsUploadedFile))
        return m_uploadProgress;
    m_uploadProgress = LoadRecordOrForget<PackageUploadProgress>(PackageDataFile::PartsUploadedFile);
    // An upload goes on with the file it was started with, whichever kind the
    // encryption switch asks for now; when that file is gone, only a fresh start is left.
    // Not once every part is sent: the completion needs none of the file's bytes, and the
    // service may hold the upload complete already (its reply lost, a run stopped before
    // recording it), so that a new upload would send the crash twice.
    const bool onlyCompletionLeft =
        m_uploadProgress && !m_uploadProgress->GetUploadId().isEmpty() && m_uploadProgress->HasEveryPart();
    if (m_uploadProgress && !onlyCompletionLeft &&
        !Filesystem::GetInstance()->FileExists(m_uploadProgress->GetPackagePath())) {
        ForgetDataFile(PackageDataFile::PartsUploadedFile,
                       TFormat(u"its upload file '%1' is gone", m_uploadProgress->GetPackagePath().NativeString()));
        m_uploadProgress.reset();
    }
    return m_uploadProgress;
}

std::vector<PackageDataFile> Package::DerivedKinds() const
{
    if (m_packageType == PackageType::CrashPackage)
        return {PackageDataFile::ZippedPackageFile, PackageDataFile::EncryptedPackageFile,
                PackageDataFile::QorEncryptionMetadataFile};
    return {PackageDataFile::EncryptedPackageFile, PackageDataFile::QorEncryptionMetadataFile};
}

TString Package::WhyZipIsNotWhole() const
{
    if (m_packageType != PackageType::CrashPackage || !IsZipped())
        return {};
    const TPath zip = m_dataFiles.at(PackageDataFile::ZippedPackageFile);
    return Filesystem::GetInstance()->FileExists(zip) ? TString() : TString(u"it is gone");
}

TString Package::WhyEncryptedPairIsNotWhole(bool readRecord)
{
    const bool encrypted = IsDataFileSet(PackageDataFile::EncryptedPackageFile);
    if (encrypted != IsDataFileSet(PackageDataFile::QorEncryptionMetadataFile))
        return encrypted ? u"the encrypted copy has no encryption record" : u"the encryption record has no encrypted copy";
    if (!encrypted)
        return {};
    Filesystem* fs = Filesystem::GetInstance();
    for (PackageDataFile kind : {PackageDataFile::EncryptedPackageFile, PackageDataFile::QorEncryptionMetadataFile})
        if (!fs->FileExists(m_dataFiles.at(kind)))
            return TFormat(u"its %1 file '%2' is gone", ConvertPackageDataFileToString(kind),
                           m_dataFiles.at(kind).NativeString());
    if (!readRecord || m_encryptionMetadata)
        return {};
    const TPath record = m_dataFiles.at(PackageDataFile::QorEncryptionMetadataFile);
    try {
        m_encryptionMetadata = Load<PackageEncryptionMetadata>(record);
        return {};
    } catch (const TPath::Exception&) {
        if (fs->FileExists(record))
            throw; // there, but not readable now: a later attempt reads it again
        return TFormat(u"its encryption record '%1' is gone", record.NativeString());
    } catch (const QorvaneException& e) {
        return TFormat(u"its encryption record cannot be read: %1", e.CollateMessagesForLog());
    } catch (const Json::TypeError& e) {
        return TFormat(u"its encryption record cannot be read: %1", TString::fromUtf8(e.what()));
    }
}

void Package::DiscardDerivedFiles(const std::vector<PackageDataFile>& kinds, const TString& why)
{
    // The files go first, the entries after: a run stopped in between leaves entries that
    // name missing files, and the next attempt discards the rest.
    TString deleted;
    std::vector<PackageDataFile> named;
    for (PackageDataFile kind : kinds)
        if (IsDataFileSet(kind)) {
            Logger::Log(TLog::Warn, TFormat(u"Package '%1' no longer uses its %2 file '%3': %4; it is made again under "
                                            u"a new name when an attempt needs it.",
                                            m_packageName, ConvertPackageDataFileToString(kind),
                                            m_dataFiles.at(kind).NativeString(), why));
            TryDeleteOwnFile(m_dataFiles.at(kind), deleted);
            named.push_back(kind);
        }
    for (PackageDataFile kind : named)
        m_dataFiles.erase(kind);
    if (std::find(kinds.begin(), kinds.end(), PackageDataFile::QorEncryptionMetadataFile) != kinds.end())
        m_encryptionMetadata.reset();
    Save();
}

void Package::SettleDerivedFiles()
{
    // The progress goes first: an upload that goes on needs none of the derived files.
    LoadUploadProgress();
    if (IsPartiallyUploaded())
        return;
    // A zip alone is a whole set, and so is the encrypted copy with its record: each is
    // discarded only for what is wrong with itself. A sound zip stays when its encrypted
    // copy is gone (it holds the crash as it was packaged, to be encrypted again), and a
    // whole encrypted pair serves when its zip is gone.
    if (const TString why = WhyZipIsNotWhole(); !why.isEmpty())
        DiscardDerivedFiles({PackageDataFile::ZippedPackageFile}, why);
    if (const TString why = WhyEncryptedPairIsNotWhole(true); !why.isEmpty())
        DiscardDerivedFiles({PackageDataFile::EncryptedPackageFile, PackageDataFile::QorEncryptionMetadataFile}, why);
}

bool Package::WillZipAnew()
{
    const bool toSend = m_uploadStatus == UploadStatus::Pending || m_uploadStatus == UploadStatus::Started ||
                        m_uploadStatus == UploadStatus::PendingRetry;
    if (!toSend || IsPartiallyUploaded())
        return false;
    // Either whole set serves the next attempt without a new zip.
    const bool zip = IsZipped() && WhyZipIsNotWhole().isEmpty();
    const bool encrypted = IsEncrypted() && WhyEncryptedPairIsNotWhole(false).isEmpty();
    return !zip && !encrypted;
}

TString Package::GenerationTag(int generation)
{
    return generation <= 1 ? TString() : u"." + TString::number(generation);
}

int Package::NextDerivedFilesGeneration(PackageDataFile kind) const
{
    return (kind == PackageDataFile::ZippedPackageFile ? m_zipGeneration : m_encryptionGeneration) + 1;
}

namespace {

// Derived file names, all made and recognised here: "<package name>.package<tag>.zip" for a
// crash package's zip; "<local id><tag>.<zip's extension>.enc" and ".qormeta" for the
// encrypted copy and its record; <tag> is nothing for the first generation, ".<n>" after.
const TString s_ZipStem = u".package";
const TString s_EncryptedExtension = u".enc";
const TString s_EncryptionRecordExtension = u".qormeta";

// What the names of `kind` begin with: the package name's, or the local identifier's.
TString DerivedNamePrefix(PackageDataFile kind, const TString& packageName, const TUUID& localId)
{
    return kind == PackageDataFile::ZippedPackageFile ? packageName + s_ZipStem : TString(localId);
}

// Whether `rest`, what follows the prefix in a name, is a generation's tag and the ending of
// `kind`, with "<zip's extension>" any text without a dot.
bool IsTagAndEnding(QStringView rest, PackageDataFile kind)
{
    TString ending = s_EncryptionRecordExtension;
    if (kind == PackageDataFile::ZippedPackageFile)
        ending = u"." + s_ZipExtension;
    else if (kind == PackageDataFile::EncryptedPackageFile)
        ending = s_EncryptedExtension;
    if (!rest.endsWith(ending))
        return false;
    rest.chop(ending.size());
    if (kind != PackageDataFile::ZippedPackageFile) {
        const qsizetype dot = rest.lastIndexOf(u'.');
        if (dot < 0)
            return false;
        rest.truncate(dot); // the zip's extension
    }
    if (rest.isEmpty())
        return true;
    // ".<n>": a generation after the first.
    return rest.size() >= 2 && rest[0] == u'.' && rest[1] >= u'1' && rest[1] <= u'9' &&
           std::all_of(rest.begin() + 2, rest.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// `name` without the ".tmp-<32 hex digits>" or ".partial-<32 hex digits>" that a write stopped
// before its rename leaves after the name it was writing (see Filesystem::TemporaryFilesLeftBeside).
QStringView WithoutTemporarySuffix(QStringView name)
{
    constexpr qsizetype kHexDigits = 32;
    for (const char16_t* tag : {u".tmp-", u".partial-"}) {
        const qsizetype tagSize = qsizetype(std::char_traits<char16_t>::length(tag));
        const qsizetype at = name.size() - kHexDigits - tagSize;
        if (at > 0 && name.mid(at, tagSize) == QStringView(tag) &&
            std::all_of(name.begin() + at + tagSize, name.end(),
                        [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }))
            return name.left(at);
    }
    return name;
}

} // namespace

TPath Package::DerivedFilePath(const TPath& dataDirectory, PackageDataFile kind, int generation) const
{
    // Named after the zip they are made of (a logs package's is the user's own, of any extension).
    const TString zipExtension =
        IsZipped() ? m_dataFiles.at(PackageDataFile::ZippedPackageFile).Extension() : s_ZipExtension;
    return DerivedFilePath(dataDirectory, kind, generation, zipExtension);
}

TPath Package::DerivedFilePath(const TPath& dataDirectory, PackageDataFile kind, int generation,
                               const TString& zipExtension) const
{
    const TString tag = GenerationTag(generation);
    const TString prefix = DerivedNamePrefix(kind, m_packageName, m_localPackageId);
    const TString name = kind == PackageDataFile::ZippedPackageFile
                             ? TFormatVerbatim(u"%1%2.%3", prefix, tag, s_ZipExtension)
                             : TFormatVerbatim(u"%1%2.%3%4", prefix, tag, zipExtension,
                                               kind == PackageDataFile::EncryptedPackageFile
                                                   ? s_EncryptedExtension
                                                   : s_EncryptionRecordExtension);
    return JoinPath(dataDirectory, TPath(name));
}

std::vector<TPath> Package::FindDerivedFiles(const TPath& dataDirectory, const std::vector<PackageDataFile>& kinds) const
{
    std::vector<TString> prefixes;
    for (PackageDataFile kind : kinds)
        prefixes.push_back(DerivedNamePrefix(kind, m_packageName, m_localPackageId));
    std::vector<TPath> found;
    // One listing, whatever generation the state file names: a generation far past any the
    // reporter wrote costs nothing.
    for (const TPath& file : Filesystem::GetInstance()->ListFilesStartingWith(dataDirectory, prefixes)) {
        const TString name = file.Filename().NativeString();
        const QStringView bare = WithoutTemporarySuffix(name);
        if (std::any_of(kinds.begin(), kinds.end(), [&](PackageDataFile kind) {
                const TString prefix = DerivedNamePrefix(kind, m_packageName, m_localPackageId);
                return bare.startsWith(prefix) && IsTagAndEnding(bare.mid(prefix.size()), kind);
            }))
            found.push_back(file);
    }
    return found;
}

void Package::RemoveUnrecordedDerivedFiles(const std::vector<PackageDataFile>& kinds, TString& deleted)
{
    // Derived files lie beside the state file, in the data directory.
    if (GetFilePath().IsEmpty())
        return;
    std::vector<PackageDataFile> derived;
    for (PackageDataFile kind : kinds)
        if (kind != PackageDataFile::ZippedPackageFile || m_packageType == PackageType::CrashPackage)
            derived.push_back(kind); // a logs package's zip is the user's own
    // What no entry names: a batch never recorded (killed while it was made), a removal that
    // failed, and the temporary files of writes stopped before their rename.
    std::vector<TPath> found;
    try {
        found = FindDerivedFiles(GetFilePath().Parent(), derived);
    } catch (const TPath::Exception& e) {
        // Left for a later clean-up: these files are named by no entry, so nothing uses them.
        Logger::Log(TLog::Warn, TFormat(u"The files package '%1' no longer names cannot be looked for now: %2",
                                        m_packageName, e.CollateMessagesForLog()));
        return;
    }
    for (const TPath& file : found)
        if (std::none_of(m_dataFiles.begin(), m_dataFiles.end(), [&](const auto& entry) { return entry.second == file; }))
            TryDeletePath(file, deleted);
}

void Package::RecordDerivedFiles(int generation, const std::map<PackageDataFile, TPath>& made,
                                 const std::map<TPath, FileStamp>& zipped)
{
    std::vector<TPath> replaced;
    for (const auto& [kind, path] : made) {
        if (const auto found = m_dataFiles.find(kind); found != m_dataFiles.end() && !(found->second == path))
            replaced.push_back(found->second);
        m_dataFiles[kind] = path;
        (kind == PackageDataFile::ZippedPackageFile ? m_zipGeneration : m_encryptionGeneration) = generation;
    }
    if (made.count(PackageDataFile::QorEncryptionMetadataFile))
        m_encryptionMetadata.reset(); // read from the new record when asked
    RecordZipped(zipped);
    Save();
    TString deleted;
    for (const TPath& path : replaced)
        TryDeleteOwnFile(path, deleted);
}

void Package::ForgetUploadProgress(const TString& why)
{
    m_uploadProgress.reset();
    if (!IsDataFileSet(PackageDataFile::PartsUploadedFile))
        return;
    const TPath record = m_dataFiles.at(PackageDataFile::PartsUploadedFile);
    // The entry goes first: a file left behind by a kill in between names no package, and
    // the next record of this package is written over it.
    ForgetDataFile(PackageDataFile::PartsUploadedFile, why);
    TString deleted;
    TryDeleteOwnFile(record, deleted);
}

bool Package::IsPartiallyUploaded()
{
    const bool resumable = m_uploadStatus == UploadStatus::Pending || m_uploadStatus == UploadStatus::Started ||
                           m_uploadStatus == UploadStatus::PendingRetry;
    if (!resumable || !IsDataFileSet(PackageDataFile::PartsUploadedFile))
        return false;
    // A run that stopped before the service's upload identifier was stored left
    // nothing to resume: the next attempt must ask for a new identifier.
    const std::shared_ptr<PackageUploadProgress>& progress = LoadUploadProgress();
    return progress && !progress->GetUploadId().isEmpty();
}

std::shared_ptr<PackageUploadProgress> Package::GetUploadedPartsData()
{
    if (LoadUploadProgress()) {
        if (!m_uploadProgress->GetUploadId().isEmpty() || m_uploadProgress->GetPackagePath() == GetUploadPackagePath())
            return m_uploadProgress;
        // Nothing was sent from it: the record is made again for this upload's file.
        ForgetDataFile(PackageDataFile::PartsUploadedFile, u"it names another file than this upload sends");
        m_uploadProgress.reset();
    }

    const TPath uploadFile = GetDataFilePath(UploadFileKind());
    const Config* config = Config::GetInstance();
    const std::uint64_t partSize = config->UploadPartSize();
    const std::uint64_t fileSize = Filesystem::GetInstance()->FileSize(uploadFile);
    const TPath recordPath = JoinPath(config->DataDirectory(), TPath(m_packageName + s_UploadProgressExtension));

    auto progress = std::make_shared<PackageUploadProgress>(uploadFile, fileSize, partSize);
    progress->SetFilePath(recordPath);
    progress->Save();
    m_uploadProgress = progress;
    SetDataFilePath(PackageDataFile::PartsUploadedFile, recordPath);
    return progress;
}

std::shared_ptr<PackageEncryptionMetadata> Package::GetPackageEncryptionMetadata()
{
    if (!m_encryptionMetadata) {
        const TPath record = GetDataFilePath(PackageDataFile::QorEncryptionMetadataFile);
        try {
            m_encryptionMetadata = Load<PackageEncryptionMetadata>(record);
        } catch (const QorvaneException&) {
        } catch (const Json::TypeError&) {
        }
    }
    if (!m_encryptionMetadata)
        throw QorvaneException(TFormat(u"The encryption record of package '%1' cannot be read; the package is "
                                       u"encrypted again on its next attempt.",
                                       m_packageName));
    return m_encryptionMetadata;
}

TPath Package::MetadataFileFor(const TPath& stateFile)
{
    return stateFile.Concat(s_MetadataExtension);
}

TPath Package::StateFileFor(const TPath& stateFile, UploadStatus status)
{
    return stateFile.ReplaceExtension(ConvertUploadStatusToString(status).toLower());
}

std::optional<UploadStatus> Package::StatusHeldBy(const TPath& stateFile)
{
    try {
        const Json::Value json = PeekJson(stateFile, kMaxRecordBytes);
        UploadStatus status = UploadStatus::Pending; // what a record without one reads as
        for (const auto& [name, value] : Json::GetObject(json))
            if (value.is_string() && Json::KeyIs(name, s_UploadStatusKey))
                status = ConvertStringToUploadStatus(TString::fromStdString(Json::GetString(value)));
        return status;
    } catch (const QorvaneException&) {
    } catch (const Json::TypeError&) {
    }
    return std::nullopt;
}

void Package::SetUploadStatus(UploadStatus status)
{
    SetUploadStatus(status, std::nullopt);
}

void Package::SetUploadStatus(UploadStatus status, const UploadResult& result)
{
    SetUploadStatus(status, std::optional<UploadResult>(result));
}

void Package::SetUploadStatus(UploadStatus status, const std::optional<UploadResult>& result)
{
    const UploadStatus before = m_uploadStatus;
    m_uploadStatus = status;
    if (result)
        m_uploadResults.push_back(*result);
    // The content carries the new status before the name does; a run stopped in between
    // is settled when the file is next loaded (SettleStateFileName). A save that fails
    // leaves the file as it was, and the package as its file holds it.
    try {
        Save();
    } catch (...) {
        m_uploadStatus = before;
        if (result)
            m_uploadResults.pop_back();
        throw;
    }
    RenameFilePath(StateFileFor(GetFilePath(), status));
}

bool Package::TakeStatusFromFileName()
{
    const UploadStatus named = ConvertStringToUploadStatus(GetFilePath().Extension());
    if (m_uploadStatus != UploadStatus::Unknown || named == UploadStatus::Unknown)
        return false;
    Logger::Log(TLog::Warn, TFormat(u"State file '%1' holds the upload status '%2', which this version does not know; "
                                    u"it is handled as %3, the status its name carries.",
                                    GetFilePath().NativeString(), m_statusWordRead, ConvertUploadStatusToString(named)));
    m_uploadStatus = named;
    try {
        Save();
    } catch (const QorvaneException& e) {
        // Handled so in this run all the same; a later run takes the status again.
        Logger::Log(TLog::Warn, e.CollateMessagesForLog());
    }
    return true;
}

bool Package::SettleStateFileName()
{
    if (m_uploadStatus == UploadStatus::Unknown)
        return false;
    const TPath settled = StateFileFor(GetFilePath(), m_uploadStatus);
    if (settled == GetFilePath())
        return false;
    Logger::Log(TLog::Warn, TFormat(u"State file '%1' holds the status %2: it is renamed to '%3'.",
                                    GetFilePath().NativeString(), ConvertUploadStatusToString(m_uploadStatus),
                                    settled.NativeString()));
    RenameFilePath(settled);
    return true;
}

void Package::SetDataFilePath(PackageDataFile kind, const TPath& path)
{
    m_dataFiles.emplace(kind, path);
    // A derived file recorded by its path alone is of the first generation at least.
    m_zipGeneration = std::max(m_zipGeneration, ImpliedZipGeneration());
    m_encryptionGeneration = std::max(m_encryptionGeneration, ImpliedEncryptionGeneration());
    Save();
}

void Package::AddUploadResult(const UploadResult& result)
{
    m_uploadResults.push_back(result);
    Save();
}

bool Package::TryDeletePath(const TPath& path, TString& deleted)
{
    try {
        if (Filesystem::GetInstance()->RemovePath(path)) {
            deleted += path.NativeString().Shown() + u"\n";
            return true;
        }
        Logger::Log(TLog::Warn, TFormat(u"Failed to delete file '%1'.", path.NativeString()));
    } catch (const std::exception& e) {
        Logger::Log(TLog::Warn, TFormat(u"Failed to delete file '%1'. Error message: '%2'", path.NativeString(),
                                        TString::fromUtf8(e.what())));
    } catch (...) {
        Logger::Log(TLog::Warn, TFormat(u"Failed to delete file '%1'. Unknown Error", path.NativeString()));
    }
    return false;
}

bool Package::TryDeleteOwnFile(const TPath& path, TString& deleted)
{
    bool allDeleted = true;
    for (const TPath& temporary : Filesystem::GetInstance()->TemporaryFilesLeftBeside(path))
        allDeleted = TryDeletePath(temporary, deleted) && allDeleted;
    return TryDeletePath(path, deleted) && allDeleted;
}

bool Package::TryDeleteStateFile(TString& deleted) const
{
    // A run stopped between a save and its rename leaves the save's temporary file beside
    // the name the state file had then, whichever status that was; one stopped between the
    // save of the metadata record (named after the state file as it was named then) and its
    // entry leaves that record, which nothing names.
    Filesystem* fs = Filesystem::GetInstance();
    bool allDeleted = true;
    for (UploadStatus status : {UploadStatus::Pending, UploadStatus::Started, UploadStatus::PendingRetry,
                                UploadStatus::Failed, UploadStatus::Complete}) {
        const TPath name = StateFileFor(GetFilePath(), status);
        if (name != GetFilePath())
            for (const TPath& temporary : fs->TemporaryFilesLeftBeside(name))
                allDeleted = TryDeletePath(temporary, deleted) && allDeleted;
        const TPath metadata = MetadataFileFor(name);
        if (fs->FileExists(metadata) || !fs->TemporaryFilesLeftBeside(metadata).empty())
            allDeleted = TryDeleteOwnFile(metadata, deleted) && allDeleted;
    }
    return TryDeleteOwnFile(GetFilePath(), deleted) && allDeleted;
}

bool Package::DeleteRecordedFiles(TString& deleted, bool withManifest, bool withZip)
{
    bool allDeleted = true;
    for (const auto& [kind, path] : m_dataFiles) {
        if ((kind == PackageDataFile::ManifestFile && !withManifest) ||
            (kind == PackageDataFile::ZippedPackageFile && !withZip))
            continue;
        Logger::Log(TLog::Detail, TFormat(u"Deleting %1 file'%2'", ConvertPackageDataFileToString(kind), path.NativeString()));
        // After the first failure the rest stay, so a later run finds them all again.
        if (allDeleted)
            allDeleted = TryDeleteOwnFile(path, deleted);
    }
    // What a batch of derived files that was never recorded left.
    if (allDeleted)
        RemoveUnrecordedDerivedFiles(DerivedKinds(), deleted);
    return allDeleted;
}

bool Package::DeleteMetaDataFiles(TString& deleted, bool withManifest)
{
    return DeleteRecordedFiles(deleted, withManifest, true);
}

void Package::DeleteMetaDataFiles()
{
    Logger::Log(TLog::Detail, TFormat(u"Cleaning up files for package '%1'", m_packageName));
    TString deleted;
    DeleteMetaDataFiles(deleted, false);
    LogCleanedUp(deleted);
}

void Package::DeleteAllFiles()
{
    Logger::Log(TLog::Detail, TFormat(u"Deleting package and dump files for package '%1'", m_packageName));
    TString deleted;
    // The state file goes last, and only when everything it points at is gone.
    if (DeleteMetaDataFiles(deleted, true))
        TryDeleteStateFile(deleted);
    LogCleanedUp(deleted);
}

void Package::LogCleanedUp(const TString& deleted) const
{
    if (!deleted.isEmpty())
        Logger::Log(TLog::Info, TFormatVerbatim(u"Cleaned up metadata files for package Id '%1'.\nFollowing files "
                                                u"were deleted: '%2'",
                                                m_packageName.Shown(), deleted));
}

} // namespace QorErrorReporting
