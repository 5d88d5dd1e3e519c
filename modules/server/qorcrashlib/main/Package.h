#pragma once
// One unit of upload (all files of one crash, or one user-supplied zip of logs) and
// the state that must survive from one run to the next, kept as the package's state
// file. The state file's last extension is the lower-cased upload status, so
// packages of a status are found by name; every status change renames it.
//
// What a caller may rely on: status changes, data-file entries and upload results
// are saved at once (the remote identifier goes with the next save); the progress
// and encryption records are loaded on first use and then shared; deleting files
// never throws, and a failed deletion keeps the state file for a later run.

#include "FileStamp.h"
#include "JsonFileSerializedObject.h"
#include "UploadResult.h"
#include "qorcoreplatform/TPath.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace QorErrorReporting {

class PackageEncryptionMetadata;
class PackageMetadata;
class PackageUploadProgress;

enum class PackageType : std::int32_t {
    UnknownPackage = 0,
    CrashPackage = 1,
    ZippedLogsPackage = 2,
};

// The kinds of file a package records.
enum class PackageDataFile : std::int32_t {
    UnknownFile = 0,
    ManifestFile = 1,
    ZippedPackageFile = 2,
    QorEncryptionMetadataFile = 3,
    EncryptedPackageFile = 4,
    PartsUploadedFile = 5,
    PackageMetadataFile = 6,
};

enum class UploadStatus : std::int32_t {
    Unknown = 0,
    Pending = 1,
    Started = 2,
    PendingRetry = 3,
    Failed = 4,
    Complete = 5,
};

extern const std::map<PackageType, TString> s_packageTypeKeysMap;
extern const std::map<PackageDataFile, TString> s_dataFilePathsKeysMap;
extern const std::map<UploadStatus, TString> s_uploadStatusMap;

// Feature flag that switches the additional client-side encryption off: packages
// are then uploaded as plain zips.
inline constexpr std::uint32_t kDisableClientSideEncryptionFlag = 0x314434D8;

class Package : public JsonFileSerializedObject {
public:
    // A state file lists every file its crash accepted, with what the zip took of each,
    // and a crash folder may hold tens of thousands: more than other records may hold.
    static constexpr std::uint64_t kMaxRecordBytes = std::uint64_t(32) << 20;

    // A new package with a new random local identifier; status Pending. Throws
    // "Package name is empty!" for an empty name. Not bound to a file.
    Package(const TString& name, PackageType type);
    Package(const TString& name, PackageType type, const TUUID& localId);
    // Reads a state file's JSON (members matched ignoring case; unknown ones
    // skipped). Json::TypeError for a value or result that is not an object.
    explicit Package(const Json::Value& json);
    ~Package() override;

    Json::Value ToJson() const override;
    std::uint64_t MaxRecordBytes() const override { return kMaxRecordBytes; }

    // The name of the package in upload requests.
    virtual TString GetPackageUploadName() const = 0;
    // The package described for log lines.
    virtual TString ToString() const = 0;
    // What goes into the package zip; none here.
    virtual std::vector<TPath> GetFiles() const;
    // Whether `file`, one of GetFiles, is no longer as the package took it (when it was made,
    // or as its last zip took it). Never here.
    virtual bool HasChangedSinceTaken(const TPath& file) const;
    // Keeps what a zip took of each of GetFiles (as `taken` stamps them), for the
    // comparisons above; kept with the next save. Nothing here.
    virtual void RecordZipped(const std::map<TPath, FileStamp>& taken);
    // Deletes the recorded files except the manifest, and logs what went.
    virtual void DeleteMetaDataFiles();
    // Deletes every recorded file, then the state file when all of them went.
    virtual void DeleteAllFiles();
    virtual TString GetProductBuild() const = 0;
    virtual TString GetProductEdition() const = 0;
    virtual TString GetSystemOS() const = 0;
    virtual TString GetSystemOSVersion() const = 0;
    virtual TString GetSystemOSArchitecture() const = 0;
    // The package's metadata record; none here.
    virtual std::shared_ptr<PackageMetadata> GetPackageMetadata();
    virtual void ValidatePackage() const;
    // Deletes the recorded files in kind order (the manifest only when asked), appending
    // each deleted path (shown as TString::Shown shows it, for the log) and a line feed to
    // `deleted`; after the first failure the rest are kept. True when every deletion succeeded.
    virtual bool DeleteMetaDataFiles(TString& deleted, bool withManifest);

    static TString ConvertPackageTypeToString(PackageType type);
    static TString ConvertPackageDataFileToString(PackageDataFile kind);
    static TString ConvertUploadStatusToString(UploadStatus status);
    static PackageType ConvertStringToPackageType(const TString& name);
    static UploadStatus ConvertStringToUploadStatus(const TString& name);

    TString GetPackageName() const { return m_packageName; }
    PackageType GetPackageType() const { return m_packageType; }
    TUUID GetLocalPackageId() const { return m_localPackageId; }
    TString GetRemotePackageId() const { return m_remotePackageId; }
    UploadStatus GetUploadStatus() const { return m_uploadStatus; }
    std::vector<UploadResult> GetUploadResults() const { return m_uploadResults; }

    // Kept in memory; written with the next save.
    void SetRemotePackageId(const TString& remotePackageId) { m_remotePackageId = remotePackageId; }
    // What the upload keeps of the package's attempt under way (UploadAttempts): a JSON object,
    // the state file's member "attempt" (null: none). Kept as read; written with the next save.
    const Json::Value& GetAttemptRecord() const { return m_attemptRecord; }
    void SetAttemptRecord(const Json::Value& record) { m_attemptRecord = record; }
    bool IsRegisteredWithCrashServer() const { return !m_remotePackageId.isEmpty(); }

    bool IsDataFileSet(PackageDataFile kind) const { return m_dataFiles.count(kind) != 0; }
    bool IsZipped() const { return IsDataFileSet(PackageDataFile::ZippedPackageFile); }
    // Both the encrypted file and its encryption record (they are recorded together).
    bool IsEncrypted() const
    {
        return IsDataFileSet(PackageDataFile::EncryptedPackageFile) &&
               IsDataFileSet(PackageDataFile::QorEncryptionMetadataFile);
    }
    // Pending, Started or PendingRetry with a progress record that holds an upload
    // identifier and whose upload file still exists: only then can the upload go on
    // where it stopped. Loads the progress record on first use (see
    // SettleDerivedFiles); other read failures pass to the caller.
    bool IsPartiallyUploaded();
    // Throws "Data file path '%1' is not set on package '%2'" without an entry.
    TPath GetDataFilePath(PackageDataFile kind) const;
    // The file the upload sends: the encrypted zip, or with client-side encryption
    // switched off the encrypted zip when there is one, else the zip. Empty when the
    // chosen entry is not recorded.
    TPath GetUploadPackagePath();

    // Sets the status, saves, then renames the state file to the status's word. A save that
    // fails throws and leaves the package's status (and results) as its file holds them.
    void SetUploadStatus(UploadStatus status);
    // Appends the result and sets the status in one save, then renames: a run stopped
    // at any point leaves the result recorded with its status or neither.
    void SetUploadStatus(UploadStatus status, const UploadResult& result);
    // Gives the state file the name of the status it holds, when a run stopped between
    // the save of a new status and the rename left it under its old name (the content is
    // the newer). Nothing for a status without a name. Throws when another file holds
    // that name. True when the file was renamed.
    bool SettleStateFileName();
    // A state file whose status word this version does not know (a newer version's, or
    // none) is handled as the status its name carries: warns naming the file, takes that
    // status and saves it (a failed save is logged; the status holds for this run). Nothing
    // for a known status or a name that carries none. True when it took the name's status.
    bool TakeStatusFromFileName();
    // The state file `stateFile` is renamed to for `status`: its last extension becomes
    // the lower-case status word.
    static TPath StateFileFor(const TPath& stateFile, UploadStatus status);
    // The name of a crash package's metadata record made while its state file is `stateFile`.
    static TPath MetadataFileFor(const TPath& stateFile);
    // The status a state file holds, read as loading reads it; nothing when the file
    // cannot be read as a record (its loading reports that).
    static std::optional<UploadStatus> StatusHeldBy(const TPath& stateFile);
    // Records the path unless that kind is recorded already (the first path stays); saves.
    void SetDataFilePath(PackageDataFile kind, const TPath& path);
    // Appends a copy of the result; saves.
    void AddUploadResult(const UploadResult& result);

    // The progress record: loaded from the parts-uploaded entry, or made for the
    // upload file now (saved as "<package name>.uploaded.parts" in the data
    // directory and recorded). A record that holds no upload identifier yet is made
    // again when it names another file than the one this upload sends (the encryption
    // switch flipped). The same object on every later call.
    std::shared_ptr<PackageUploadProgress> GetUploadedPartsData();
    // The encryption record, loaded from its entry on first use; throws when it cannot be
    // read (SettleDerivedFiles, run first, discards such a set).
    std::shared_ptr<PackageEncryptionMetadata> GetPackageEncryptionMetadata();

    // The files a package derives from its crash for an upload (a crash package's zip, the
    // encrypted copy and its encryption record) are one set, made and replaced together,
    // and a name never holds two different contents. The zip, and the encrypted copy with
    // its record, are each made in a batch of their own, under the names of the batch's
    // generation (the first batch of each kind takes the names a package always had), and
    // recorded in one save once every file of the batch is in place (RecordDerivedFiles),
    // the generation with them. So the files the state file names are always whole sets: a
    // zip alone is one, and the encrypted copy with the record made with it is one, each
    // made and discarded on its own; and the files of the package that it does not name
    // are what a run stopped while making a batch left, or a removal that failed
    // (RemoveUnrecordedDerivedFiles).

    // The generation the next batch of `kind` takes (the encryption record's is the
    // encrypted copy's).
    int NextDerivedFilesGeneration(PackageDataFile kind) const;
    // What the names of `generation` carry to tell them from earlier ones: nothing for the
    // first, ".<generation>" after it.
    static TString GenerationTag(int generation);
    // Where the derived file of `kind` of batch `generation` lies: "<name>.package<tag>.zip"
    // for a crash package's zip, "<local id><tag>.<zip's extension>.enc" (".qormeta") for
    // the encrypted copy and its record (the zip of a crash package, or the user's zip). The
    // one place these names are made (and recognised: FindDerivedFiles).
    TPath DerivedFilePath(const TPath& dataDirectory, PackageDataFile kind, int generation) const;
    // As above, named after a zip of the extension `zipExtension`.
    TPath DerivedFilePath(const TPath& dataDirectory, PackageDataFile kind, int generation,
                          const TString& zipExtension) const;
    // The files in `dataDirectory` that bear the names of this package's derived files of
    // `kinds`, of any generation, and the temporary files that writes of them stopped before
    // their rename left: found by one listing, whatever generations the state file names.
    std::vector<TPath> FindDerivedFiles(const TPath& dataDirectory, const std::vector<PackageDataFile>& kinds) const;
    // Removes the files of `kinds` (FindDerivedFiles) that no entry names: what a batch never
    // recorded left, a removal that failed, and temporary files. Appends what it removed to
    // `deleted` as TryDeletePath does; never throws.
    void RemoveUnrecordedDerivedFiles(const std::vector<PackageDataFile>& kinds, TString& deleted);
    // Records the files of a batch of `generation`, in one save, with what the zip took of
    // each of the package's files (RecordZipped). An entry of the same kind is replaced, and
    // its file removed once the save names the new one.
    void RecordDerivedFiles(int generation, const std::map<PackageDataFile, TPath>& made,
                            const std::map<TPath, FileStamp>& zipped);
    // Settles what an attempt finds before it decides what to make, so that it redoes the
    // work instead of failing on it: a progress record that is gone or cannot be read (the
    // loader has set it aside), or whose upload file is gone before every part was sent, is
    // no longer named; unless an upload goes on, a set of derived files that is not whole is
    // discarded, and only that set: a zip that is gone; an encrypted copy and its record of
    // which one is gone, missing or (the record) does not read as one. Its files are
    // removed, then its entries, in one save. Called before an attempt decides what to make.
    void SettleDerivedFiles();
    // Whether the next attempt makes the package's zip anew: the package is still to be
    // sent, no upload of it can go on, and it holds neither a whole zip nor a whole
    // encrypted pair. That zip takes the crash's files as they are then. Loads the progress
    // record (see SettleDerivedFiles).
    bool WillZipAnew();
    // Drops the progress record and deletes its file, so that the next attempt starts a
    // new upload instead of resuming one that the service will never complete; `why` is
    // logged. The remote identifier stays.
    void ForgetUploadProgress(const TString& why);

    // Removes one file; on success appends its path (shown as TString::Shown shows it) and a
    // line feed to `deleted`.
    // Failures are logged as warnings, never thrown.
    static bool TryDeletePath(const TPath& path, TString& deleted);
    // As TryDeletePath for a file the reporter writes, together with the temporary files
    // that runs killed while writing it left beside it.
    static bool TryDeleteOwnFile(const TPath& path, TString& deleted);
    // As TryDeleteOwnFile for the state file, with the temporary files of every name it had.
    bool TryDeleteStateFile(TString& deleted) const;

protected:
    // Records the path in place of an earlier one of that kind; not saved.
    void ReplaceDataFilePath(PackageDataFile kind, const TPath& path) { m_dataFiles[kind] = path; }
    // DeleteMetaDataFiles(deleted, withManifest), and the zip only when `withZip`.
    bool DeleteRecordedFiles(TString& deleted, bool withManifest, bool withZip);
    // The info line that lists what a clean-up deleted; nothing when it deleted nothing.
    void LogCleanedUp(const TString& deleted) const;

    std::shared_ptr<PackageMetadata> m_packageMetadata;

private:
    void ReadDataFiles(const Json::Object& members);
    void SetUploadStatus(UploadStatus status, const std::optional<UploadResult>& result);
    PackageDataFile UploadFileKind() const;
    const std::shared_ptr<PackageUploadProgress>& LoadUploadProgress();
    // The record of `kind`, or nullptr when its file is gone or could not be read; the
    // package then no longer names it. Other read failures pass to the caller.
    template <typename T>
    std::shared_ptr<T> LoadRecordOrForget(PackageDataFile kind);
    // Why a crash package's recorded zip is no whole set (empty when it is, or when none is
    // recorded): its file is gone.
    TString WhyZipIsNotWhole() const;
    // Why the recorded encrypted copy and encryption record are no whole pair (empty when
    // they are, or when neither is recorded): one without the other, a file gone, or (when
    // `readRecord`) a record that does not read as one. A record there that cannot be read
    // now passes its error to the caller.
    TString WhyEncryptedPairIsNotWhole(bool readRecord);
    // Removes the recorded files of `kinds`, then drops their entries in one save; `why` is
    // logged for each.
    void DiscardDerivedFiles(const std::vector<PackageDataFile>& kinds, const TString& why);
    // The generation of a kind that a state file without its member holds: what it records
    // is of the first (names a package always had), and before that of none.
    int ImpliedZipGeneration() const;
    int ImpliedEncryptionGeneration() const;
    // The derived kinds of this package: a logs package's zip is the user's own.
    std::vector<PackageDataFile> DerivedKinds() const;
    // Drops the entry of `kind`, saves, and logs why.
    void ForgetDataFile(PackageDataFile kind, const TString& why);

    TString m_packageName;
    PackageType m_packageType = PackageType::UnknownPackage;
    TUUID m_localPackageId;
    TString m_remotePackageId;
    std::map<PackageDataFile, TPath> m_dataFiles;
    // The generations of the last batches recorded: of the zip, and of the encrypted copy
    // with its record (0: none).
    int m_zipGeneration = 0;
    int m_encryptionGeneration = 0;
    // Loaded on demand.
    std::shared_ptr<PackageUploadProgress> m_uploadProgress;
    std::shared_ptr<PackageEncryptionMetadata> m_encryptionMetadata;
    UploadStatus m_uploadStatus = UploadStatus::Pending;
    Json::Value m_attemptRecord;
    // The status word as the state file held it.
    TString m_statusWordRead;
    std::vector<UploadResult> m_uploadResults;
};

} // namespace QorErrorReporting
