#pragma once
// The package of one crash: its primary dump, the files that belong to it (full
// dump, logs and their rotations, debugger stacks, JVM files, a product manifest) and
// the crash manifest beside the primary dump, which lists them and holds the process,
// product and system facts. The state file holds only the package record; everything
// about the crash is read from the manifest.
//
// What a caller may rely on: a package made from artifacts has a completed manifest
// on disk; a package reloaded from its state file whose manifest cannot be loaded
// still answers its getters (with "Unspecified", 0 and true) and can be deleted, but
// throws where it needs the manifest's files. Deleting removes only files inside the
// dump and data directories, and of directories only the crash's own "<32 hex>.crash"
// folder once it is empty.

#include "CrashArtifactFile.h"
#include "CrashManifest.h"
#include "FileStamp.h"
#include "Package.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace QorErrorReporting {

class DirectoryConfinement;
class RelatedCrashPackages;

class CrashPackage : public Package {
public:
    // A new Pending package of one crash (not saved: the caller binds it to its state
    // file). Picks the primary dump, keeps full dumps out of the upload unless
    // `uploadFullDumps`, adds rotated logs and the application log a crash-handler
    // dump names, then completes the manifest beside the primary dump (written at
    // once). Throws when no artifact is a primary dump. The package accepts the files
    // of `artifacts` (the crash's files found in the dump directories) with those it
    // adds; of the files a manifest the product completed lists, those of a supported
    // kind that are the crash's own or lie outside the dump directories.
    CrashPackage(const TString& packageName, const CrashArtifactFileSet& artifacts, bool uploadFullDumps);
    // The package of a state file; a manifest that is gone or cannot be read as one is
    // logged, and the package then has none. A manifest that is there but cannot be read
    // now throws Unreadable: the package is not to be read this time. A state file written
    // before packages recorded the files they accepted gives the files it and the manifest
    // name, in the dump directories only those of a supported kind named for this crash.
    explicit CrashPackage(const Json::Value& json);
    ~CrashPackage() override;

    // The package record, and after it under "accepted-files" every file the package
    // accepted when it was made (the manifest lists at most 20), with its size, last write
    // time (also to the nanosecond) and inode then, and once a zip took it, those it had
    // then ("zipped"): later runs zip and delete these files and no others. Then, once
    // recorded, "manifest-as-written": the manifest as the reporter last wrote it.
    Json::Value ToJson() const override;
    // The longest package name: every file name derived from it (the state file of the
    // longest status with its metadata record, written under a temporary name first)
    // stays within the file system's limit of NAME_MAX bytes.
    static const std::size_t kMaxPackageNameBytes;
    // The name of the package an artifact belongs to: "<process>.<pid>.<key>", or the key
    // alone without process name or pid; the key tells crashes of one process apart (the
    // correlation id, a GUID, the crash time, the process start or the file's time). A
    // name longer than kMaxPackageNameBytes keeps the pid and key whole: the process name
    // is cut short and followed by "~" and 8 hex digits of a digest of the whole name.
    // `whole` gives the name uncut, as packages made before names were fitted carry it.
    // A `generation` above 1 names a package made again of files that changed after an
    // earlier package of the crash took them in: ".<generation>" follows the key.
    static TString PackageNameOf(const CrashArtifactFile& artifact, bool whole = false, int generation = 1);

    // Throws (site 0x8F232E32) when the manifest failed to load.
    std::shared_ptr<CrashManifest> GetCrashManifest() const;
    // Stores the list in the manifest unless it has one; saves the manifest. The reporter's
    // last write of the manifest: the manifest's size and last write time after it are
    // recorded in the state file (saved when it has a path). A manifest that changed since
    // they were recorded is the product's again: it is neither written nor, later, deleted.
    void AddRelatedCrashPackages(const RelatedCrashPackages& relatedCrashPackages);
    // Whether the crash's files lie in a folder of their own (named after the crash).
    bool IsCrashPackageContainedInOwnDirectory() const;
    // The folder of the first artifact, in path order; empty without artifacts.
    TPath GetPackageDirectory() const;

    TString GetCrashPackageType() const;
    TString GetCrashHostName() const;
    TString GetCrashDomainName() const;
    TString GetCrashProcessName() const;
    TString GetCrashCorrelationId() const;
    std::int64_t GetCrashProcessId() const;
    std::int64_t GetCrashTimestamp() const;
    bool GetUploadFullDumps() const;

    // The local identifier as 32 hex digits.
    TString GetPackageUploadName() const override;
    // {"package-name":...} and, once registered, "issue-id".
    TString ToString() const override;
    // The accepted files allowed for upload, in path order, then the manifest.
    std::vector<TPath> GetFiles() const override;
    // True for an accepted file (other than the manifest, which the package writes) that is
    // no longer as the package last took it (its zip, else its acceptance).
    bool HasChangedSinceTaken(const TPath& file) const override;
    // Whether `file` is an accepted file of the package that is still as the package last
    // took it (by its bytes where only its inode changed).
    bool HoldsAsItIsNow(const TPath& file) const;
    // Keeps, for each accepted file among `taken`, the stamp the zip took it with; saved
    // with the next save.
    void RecordZipped(const std::map<TPath, FileStamp>& taken) override;
    // Whether the accepted file at the path of `found` is no longer the package's: it is no
    // longer as the package last took it, and the package makes no zip anew (WillZipAnew:
    // such a zip takes the file as it is then). False for a file that is not accepted, and
    // always for a package stored before packages recorded what they accepted.
    bool HasChangedSincePackaged(const CrashArtifactFile& found);
    // The files the package accepted when it was made, as they were then.
    const CrashArtifactFileSet& GetAcceptedFiles() const { return m_artifacts; }
    // The crash's files that the package did not accept because its state file could not
    // list them all (a crash folder of tens of thousands of files): the primary dumps and as
    // many other files as fit are accepted, the rest left where they are. Reported once, as
    // the package is made (or read from a state file that listed too many).
    const std::set<TPath>& GetLeftOutFiles() const { return m_leftOut; }
    // Dumps, manifest, the crash's own folder, data files and state file, in this
    // order; a failure keeps what follows for a later run. An accepted file that has
    // changed since is no longer the package's: it stays, and with it its folder; so does
    // a manifest that changed since the reporter last wrote it. When that cannot be told now
    // of one of them (it cannot be examined or read), nothing is deleted: a later run tells.
    void DeleteAllFiles() override;
    TString GetProductBuild() const override;
    TString GetProductEdition() const override;
    TString GetSystemOS() const override;
    TString GetSystemOSVersion() const override;
    TString GetSystemOSArchitecture() const override;
    // Made and saved beside the state file on first use, then the same record.
    std::shared_ptr<PackageMetadata> GetPackageMetadata() override;

private:
    TString ManifestText(CrashManifest::Param param) const;
    // Copies the application log that a crash-handler dump names beside the dump and
    // adds it, with its rotations, to `artifacts`.
    void TakeInApplicationLog(const CrashArtifactFile& dump, CrashArtifactFileSet& artifacts,
                              const DirectoryConfinement& confinement) const;
    // Removes the crash's own folder (and the empty folders below it that held its
    // artifacts); true when it is gone or there is none to remove.
    bool DeleteCrashDirectory(const DirectoryConfinement& confinement, const TPath& manifestPath,
                              TString& deleted) const;
    // The files that a manifest the product completed lists which the package accepts
    // (see the constructor); each refusal is logged.
    CrashArtifactFileSet AcceptListedFiles(const CrashArtifactFileSet& crashFiles,
                                           const DirectoryConfinement& confinement) const;
    // Loads the manifest of the state file's entry; logs why there is none (see the
    // constructor from a state file).
    void LoadManifest();
    // Keeps of `files` what the state file can list (see GetLeftOutFiles); warns about the rest.
    void LeaveOutWhatDoesNotFit(CrashArtifactFileSet& files);
    // Accepts, of `known` and the manifest's list, what a package made before it recorded
    // its files may count as its own.
    void KeepOwnFilesOf(CrashArtifactFileSet known);

    // Reads "manifest-as-written" of a state file; one that does not read, or names another
    // file than the manifest, is none.
    void ReadManifestAsWritten(const Json::Object& object);
    // Whether the manifest is still as the reporter last wrote it (by the record of it kept
    // then): Same without a record, or when it is gone.
    FileVersion ManifestSinceWritten() const;
    // Records the manifest as it is now and saves the state file, unless that is recorded.
    void RecordManifestAsWritten();

    // What the package knows of an accepted file besides its artifact: the file as the
    // package accepted it, and as the package's zip last took it.
    struct Taken {
        FileStamp accepted;
        std::optional<FileStamp> zipped;
    };
    // Indexes an accepted file (already in m_artifacts) with the stamp it was accepted with.
    void Index(const std::shared_ptr<CrashArtifactFile>& artifact, const FileStamp& accepted);
    // The accepted file at `path`, unless it is the manifest or the package does not know
    // what it accepted; nullptr then.
    const Taken* AcceptedFileAt(const TPath& path) const;
    // Whether the accepted file at `path` is still as the package last took it (its zip,
    // else its acceptance; by its bytes where only its inode changed): Same for a file that
    // is gone or is no accepted file; CannotTell for one that cannot be examined now.
    FileVersion VersionSinceTaken(const TPath& path) const;

    std::shared_ptr<CrashManifest> m_crashManifest;
    // The files the package accepted when it was made, with their size and last write
    // time then (a product manifest among them when the reporter completed it).
    CrashArtifactFileSet m_artifacts;
    // What is known of the same files, by path: crash folders hold thousands, and each is
    // looked up.
    std::map<TPath, Taken> m_taken;
    std::set<TPath> m_leftOut;
    // False for a package stored before packages recorded what they accepted: the sizes
    // and times it has for its files may be those a product manifest claimed.
    bool m_acceptedRecorded = true;
    // The manifest file as the reporter last wrote it (its size and last write time then);
    // none until the package is linked, and in packages stored before this was recorded.
    std::shared_ptr<CrashArtifactFile> m_manifestAsWritten;
    FileStamp m_manifestWrittenStamp;
};

} // namespace QorErrorReporting
