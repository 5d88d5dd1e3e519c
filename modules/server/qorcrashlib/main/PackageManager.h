#pragma once
// The crash reporter's package store for one run. It settles what the previous run
// left unfinished, loads the package state files of the data directory, turns new
// crash artifact files of the dump directories into crash packages, links related
// crashes of one process, applies the full-dumps rule and hands the upload client the
// packages to upload. It also zips packages, cleans up after an upload and makes the
// logs package of "send-logs".
//
// Everything kept across runs lives in files: one JSON state file per package in the
// data directory, whose last name part is the package's status in lower case. Only
// "<name>.crash-package.<status>" files are read as crash packages. A crash is
// packaged once however many runs see its files; a state file that does not read as a
// package is set aside and its crash packaged anew, while one (or its manifest) that
// cannot be opened or read now leaves its package as it is until a later run reads it.

#include "CrashArtifactFile.h"
#include "CrashPackage.h"
#include "LogsPackage.h"
#include "LogsType.h"
#include "Package.h"
#include "UploadResult.h"
#include "qorcoreplatform/TPath.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/TString.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class TLockFile;

namespace QorErrorReporting {

class LeftoverFiles;

class PackageManager {
public:
    using CrashPackageMap = std::map<TString, std::shared_ptr<CrashPackage>>;

    // Creates the data directory when it is missing; throws (site 0x8F238B82) when
    // that fails, and a path error naming it when something other than a directory is
    // in its place (nothing is made then).
    PackageManager(const std::vector<TPath>& dumpDirectories, const TPath& dataDirectory);
    ~PackageManager();

    PackageManager(const PackageManager&) = delete;
    PackageManager& operator=(const PackageManager&) = delete;

    void SetUploadFullDumps(bool uploadFullDumps) { m_uploadFullDumps = uploadFullDumps; }

    // The crash packages to upload in this run (Pending or PendingRetry), in package
    // name order, after settling the previous run, deleting finished packages (when
    // configured), packaging new crashes and linking related ones. Once per run.
    std::vector<std::shared_ptr<CrashPackage>> GetPackagesPendingUpload();

    // A package with state files under two or more statuses keeps only the one furthest
    // along: an upload that completed, then a package given up, then the most attempts,
    // then the later status. A state file named after another status than it holds (a
    // run stopped between the save of a status and the rename) is renamed to the status
    // it holds, the newer. Done first, so that every later step finds each package once,
    // under the status it acts on.
    void SettleStateFiles() const;
    // Pending and Started packages of the previous run become PendingRetry with one
    // result more; Started and PendingRetry ones with 3 or more results become Failed.
    void UpdatePackagesStateFromPreviousRun();
    // Deletes all files of every Complete and Failed package.
    void DeleteCompletedPackages();
    // Adds the crash packages whose state files carry `status` (a name already in the
    // map keeps its package). A state file that does not read as a package is set aside
    // (or deleted), with a warning; one that holds another status is renamed to it and left
    // to the loading of that status. A package whose state file or manifest is there but
    // cannot be read now is no damage: it is left as it is for the rest of the run (one
    // warning), loaded by no later step and packaged by no scan, until a later run reads it.
    void LoadPackagesByStatus(CrashPackageMap& packages, UploadStatus status) const;
    CrashPackageMap LoadPackagesByStatus(UploadStatus status) const;
    // Pending, PendingRetry, Failed and Complete packages into the manager's map.
    void LoadPackagesForCurrentRun();
    // Adds `result` to every package of the map and gives it `status`; Failed ones
    // lose their metadata files.
    void MovePackagesToStatusLocation(CrashPackageMap& packages, UploadStatus status, UploadResult result);
    // Without full dumps allowed, fails and removes every package marked as holding them,
    // except those already uploaded (Complete).
    void CheckFullDumpsRule(CrashPackageMap& packages);

    // The recognised crash artifacts below the dump directories, in path order, without
    // the manifests of the packages in the manager's map. A file of no supported kind is
    // reported (a warning) by the first run that lists it and passed over by later ones.
    std::vector<std::shared_ptr<CrashArtifactFile>>
    FindNewCrashArtifacts(const std::vector<TPath>& dumpDirectories) const;
    // Groups the artifacts by crash and makes, saves and registers one Pending package
    // per crash that has no package yet. A known package's file that has changed since it
    // was taken in (a dump that went on growing) joins a package of its own, named
    // "<name>.<n>" (n from 2), when a primary dump is among such files of the crash. A
    // crash with a file still open for writing is left for a later run; nothing else waits.
    // A crash whose files hold no primary dump is reported (a warning) by the first run
    // that meets them, and is no crash to later runs while it holds no other file.
    void ProcessCrashArtifactFiles(const std::vector<std::shared_ptr<CrashArtifactFile>>& artifacts);
    // <data dir>/<name>.<type word>.<status word in lower case>.
    TPath GenerateCrashPackageFilename(const TString& name, UploadStatus status, PackageType type) const;

    // Zips the package's files as they are now into <data dir>/<name>.package.zip (from the
    // package's second zip on, "<name>.package.<n>.zip": a batch of its derived files of a
    // generation of its own, see Package), and records the zip with what it took of each
    // file, in one save, once it is complete. Left out: a file that no longer exists, and one that
    // changed since the package took it while another package of this run holds it as it is
    // now (packaged again on its own: it goes up with that one). Throws (site 0x8F2387A8)
    // when the archive cannot be created; with the system's error as the file layer's
    // exception when the file system refused it; the package then records no zip.
    void ZipPackage(Package& package) const;
    // Deletes the package's metadata files after its upload.
    void CleanupPackage(Package& package);
    // A new, saved logs package for the user's zip, with its metadata record. The
    // package is locked for this run ("<package path>.lock", taken before its first
    // file exists) until ReleaseLogsPackage or the manager's end, so that no other run
    // removes its files while it is sent.
    std::shared_ptr<LogsPackage> GetLogPackagePendingUpload(LogsType logsType, const TPath& logsZipPath,
                                                            const TString& supportCaseNumber,
                                                            const TString& emailAddress, const TUUID& podId,
                                                            const TString& domainName);
    // Removes the state files that earlier logs packages left (not the Failed ones).
    void CleanupAnyPreviousRunLogPackageMetadata();
    // Calls `cleanUp` with each state file that an earlier logs package left (Pending,
    // Started, Complete or PendingRetry), in path order, while holding that package's
    // lock; a package whose lock another run holds is being sent and is passed over.
    // A lock file whose package has no state file left is removed.
    void ForEachEarlierLogsPackage(const std::function<void(const TPath& stateFile)>& cleanUp) const;
    // Removes the lock file of this run's logs package and releases the lock; called
    // once the package's files are gone.
    void ReleaseLogsPackage();
    // <data dir>/<name>.<type word>.
    TPath GenerateLogPackageFilename(const TString& name, PackageType type) const;

private:
    // Leaves the package of `stateFile`, which could not be read now, out of the run; warns once.
    void LeaveUnread(const TPath& stateFile, const TPath::Exception& error) const;
    // Whether the package `artifact` belongs to by its name could not be read now.
    bool IsUnread(const CrashArtifactFile& artifact) const;
    void LinkRelatedCrashes();
    std::vector<std::shared_ptr<CrashPackage>> CollectPendingPackages() const;
    // The files reported as left in the dump directories, read on first use (under the
    // data directory's lock, which the upload client takes after making the manager).
    LeftoverFiles& Leftovers() const;

    std::vector<TPath> m_dumpDirectories;
    TPath m_dataDirectory;
    CrashPackageMap m_packages;
    bool m_uploadFullDumps = false;
    mutable std::shared_ptr<LeftoverFiles> m_leftovers;
    // The packages (by the names of their state files) that a read failed for in this run.
    mutable std::set<TString> m_unread;
    // The lock of this run's logs package, held while it is sent.
    std::unique_ptr<TLockFile> m_logsPackageLock;
};

} // namespace QorErrorReporting
