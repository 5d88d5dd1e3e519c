#include "PackageManager.h"

#include "ArtifactNamePattern.h"
#include "Config.h"
#include "CrashManifest.h"
#include "Filesystem.h"
#include "LeftoverFiles.h"
#include "LogPackageMetadata.h"
#include "Logger.h"
#include "RelatedCrashPackages.h"
#include "SystemInfo.h"
#include "UploadAttempts.h"
#include "qorcore/PathUtils.h"
#include "qorcore/TLockFile.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/TFormat.h"

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <set>
#include <tuple>

namespace QorErrorReporting {

namespace {

const int s_MaxFailedUploads = int(UploadAttempts::kMaxAttempts);
const TString s_MetadataExtension = u".metadata";

// What a package of a crashed product's files may throw while it is read, made or
// linked: the platform's exception, or a value of the wrong JSON type in a manifest.
// Either costs that one package, never the run.
template <typename Action, typename OnError>
void PerPackage(Action&& action, OnError&& onError)
{
    try {
        action();
    } catch (const QorvaneException& e) {
        onError(e.CollateMessagesForLog());
    } catch (const Json::TypeError& e) {
        onError(TString::fromUtf8(e.what()));
    }
}

void WarnCollated(const TString& text)
{
    Logger::Log(TLog::Warn, text);
}

TString StatusWord(UploadStatus status)
{
    return Package::ConvertUploadStatusToString(status);
}

// "zipped-logs-package.<status word>": how the state files of logs packages end.
TString LogsStateExtension(UploadStatus status)
{
    return TFormatVerbatim(u"%1.%2", Package::ConvertPackageTypeToString(PackageType::ZippedLogsPackage),
                   StatusWord(status).toLower());
}

// "<package path>.lock": the lock a run holds while it sends that logs package.
TPath LogsPackageLockPath(const TPath& packagePath)
{
    return packagePath.Concat(u".lock");
}

TString NamesList(const PackageManager::CrashPackageMap& packages)
{
    TString names;
    for (const auto& [name, package] : packages)
        names += name + u"; ";
    return names;
}

} // namespace

PackageManager::PackageManager(const std::vector<TPath>& dumpDirectories, const TPath& dataDirectory)
    : m_dumpDirectories(dumpDirectories), m_dataDirectory(dataDirectory)
{
    // A file in its place is a mistake of the configuration, not a directory to make.
    RefuseNonDirectory(m_dataDirectory, u"data directory");
    Filesystem* fs = Filesystem::GetInstance();
    if (!fs->DirectoryExists(m_dataDirectory)) {
        Logger::Log(TLog::Warn, TFormat(u"Directory '%1' does not exist - attempting to create it.",
                                        m_dataDirectory.NativeString()));
        if (!fs->CreateDirectory(m_dataDirectory))
            throw QorvaneException(TFormat(u"Could not create directory '%1'!", m_dataDirectory.NativeString()),
                                   TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F238B82()));
    }
}

PackageManager::~PackageManager()
{
    Logger::Log(TLog::Detail, u"Exited.");
}

std::vector<std::shared_ptr<CrashPackage>> PackageManager::GetPackagesPendingUpload()
{
    SettleStateFiles();
    UpdatePackagesStateFromPreviousRun();
    if (Config::GetInstance()->DeleteCompletedDumps()) {
        Logger::Log(TLog::Info, u"Checking for completed dumps to delete...");
        DeleteCompletedPackages();
    }
    LoadPackagesForCurrentRun();
    ProcessCrashArtifactFiles(FindNewCrashArtifacts(m_dumpDirectories));
    LinkRelatedCrashes();
    CheckFullDumpsRule(m_packages);
    return CollectPendingPackages();
}

void PackageManager::LinkRelatedCrashes()
{
    std::map<TString, std::vector<std::shared_ptr<CrashPackage>>> groups;
    // Structured bindings are captured by name: clang 14 (the fuzz build) cannot capture them implicitly.
    for (const auto& [name, package] : m_packages)
        PerPackage(
            [&, &package = package] {
                const TString key = TFormatVerbatim(u"%1.%2", package->GetCrashProcessName(),
                                            TString::number(package->GetCrashProcessId()));
                groups[key].push_back(package);
            },
            WarnCollated);

    for (const auto& [key, group] : groups) {
        for (const auto& package : group) {
            PerPackage(
                [&, &group = group] {
                    RelatedCrashPackages related(package->GetCrashProcessName(),
                                                 std::uint64_t(package->GetCrashProcessId()),
                                                 package->GetCrashTimestamp());
                    for (const auto& other : group) {
                        if (other == package)
                            continue;
                        related.Add(other->GetPackageName(), other->GetCrashPackageType(), other->GetCrashProcessName(),
                                    std::uint64_t(other->GetCrashProcessId()), other->GetCrashTimestamp(),
                                    other->GetCrashCorrelationId());
                    }
                    package->AddRelatedCrashPackages(related);
                },
                WarnCollated);
        }
    }
}

std::vector<std::shared_ptr<CrashPackage>> PackageManager::CollectPendingPackages() const
{
    std::vector<std::shared_ptr<CrashPackage>> pending;
    for (const auto& [name, package] : m_packages) {
        const UploadStatus status = package->GetUploadStatus();
        if (status != UploadStatus::Pending && status != UploadStatus::PendingRetry)
            continue;
        pending.push_back(package);
        PerPackage(
            [&, &package = package] {
                Logger::LogEvent(TLog::Info, u"crashes-upload-manifest",
                                 {{u"packages-pending-upload", package->GetCrashManifest()->ToRedactedString()}});
            },
            WarnCollated);
    }
    return pending;
}

namespace {

// How far a state file has come: an upload that completed beats everything, then a
// package given up, then the one with more attempts recorded, then the later status of
// one attempt. The status is the one the file holds: it is written before the name.
auto Progress(const Package& package)
{
    const UploadStatus status = package.GetUploadStatus();
    return std::tuple(status == UploadStatus::Complete, status == UploadStatus::Failed,
                      package.GetUploadResults().size(), int(status));
}

// The package a crash package's state file is of, by its name: what comes before
// ".crash-package.<status>".
TString PackageNameOfStateFile(const TPath& file)
{
    const TString marker = u"." + Package::ConvertPackageTypeToString(PackageType::CrashPackage) + u".";
    const TString name = file.Filename().NativeString();
    return name.left(name.lastIndexOf(marker));
}

// Renames the one state file of a package to the status it holds when its name says
// another. Loaded only then: most runs find none.
void SettleStateFileName(const TPath& file)
{
    const std::optional<UploadStatus> held = Package::StatusHeldBy(file);
    if (!held || *held == UploadStatus::Unknown || Package::StateFileFor(file, *held) == file)
        return;
    PerPackage([&] { JsonFileSerializedObject::Load<CrashPackage>(file)->SettleStateFileName(); }, WarnCollated);
}

} // namespace

void PackageManager::SettleStateFiles() const
{
    const TString marker = u"." + Package::ConvertPackageTypeToString(PackageType::CrashPackage) + u".";
    std::vector<TString> extensions;
    for (UploadStatus status : {UploadStatus::Pending, UploadStatus::Started, UploadStatus::PendingRetry,
                                UploadStatus::Failed, UploadStatus::Complete})
        extensions.push_back(marker.mid(1) + StatusWord(status).toLower());
    Filesystem* fs = Filesystem::GetInstance();
    std::map<TString, std::vector<TPath>> byName;
    for (const TPath& file : fs->ListFiles(m_dataDirectory, extensions, true))
        byName[PackageNameOfStateFile(file)].push_back(file);
    for (const auto& [name, files] : byName) {
        if (files.size() < 2) {
            SettleStateFileName(files.front());
            continue;
        }
        // Two state files of one package: no status change could give either its next
        // name. The one further along stays, with its results; the other goes.
        std::shared_ptr<CrashPackage> kept;
        bool unread = false;
        for (const TPath& file : files) {
            std::shared_ptr<CrashPackage> package;
            PerPackage(
                [&] {
                    try {
                        package = JsonFileSerializedObject::Load<CrashPackage>(file);
                    } catch (const JsonFileSerializedObject::Unreadable& e) {
                        LeaveUnread(file, e);
                        unread = true;
                    }
                },
                WarnCollated);
            if (package && (!kept || Progress(*package) > Progress(*kept)))
                kept = package;
        }
        // Which is further along cannot be told while one of them cannot be read.
        if (!kept || unread)
            continue; // none readable: each is handled as it is loaded
        for (const TPath& file : files) {
            if (file == kept->GetFilePath() || !fs->FileExists(file))
                continue;
            Logger::Log(TLog::Warn, TFormat(u"Package '%1' has two state files; keeping '%2' and removing '%3'.", name,
                                            kept->GetFilePath().NativeString(), file.NativeString()));
            TString deleted;
            Package::TryDeletePath(file, deleted);
        }
        PerPackage([&] { kept->SettleStateFileName(); }, WarnCollated);
    }
}

void PackageManager::UpdatePackagesStateFromPreviousRun()
{
    // What counts as an attempt is UploadAttempts' to say. A package no run sent a request of
    // costs nothing: a Pending one stays as it is, and so does a PendingRetry one whose attempt
    // failed on this machine (it holds no result for it).
    const CrashPackageMap pending = LoadPackagesByStatus(UploadStatus::Pending);
    if (!pending.empty())
        Logger::Log(TLog::Warn, TFormat(u"Checking previous run state: Found '%1' package(s) that the crash reporter "
                                        u"failed to attempt to upload in its previous run.",
                                        TString::number(qulonglong(pending.size()))));

    CrashPackageMap retry = LoadPackagesByStatus(UploadStatus::PendingRetry);
    if (!retry.empty())
        Logger::Log(TLog::Warn, TFormat(u"Checking previous run state: Found '%1' package(s) that failed to upload in "
                                        u"the previous run.",
                                        TString::number(qulonglong(retry.size()))));

    const CrashPackageMap started = LoadPackagesByStatus(UploadStatus::Started);
    if (!started.empty()) {
        Logger::Log(TLog::Warn, TFormat(u"Checking previous run state: Found '%1' package(s) that did not complete "
                                        u"uploading in the previous run.",
                                        TString::number(qulonglong(started.size()))));
        retry.insert(started.begin(), started.end());
    }
    // Told before a package given up below loses its progress record, which tells it.
    std::set<TString> stoppedCounts;
    for (const auto& [name, package] : started)
        if (UploadAttempts::StoppedAttemptCounts(*package))
            stoppedCounts.insert(name);

    // A package whose last attempt resumed an earlier run's upload gets one on a new upload
    // first (its upload is forgotten by MayGiveUp).
    CrashPackageMap exhausted;
    for (const auto& [name, package] : retry)
        if (package->GetUploadResults().size() >= UploadAttempts::kMaxAttempts &&
            UploadAttempts::MayGiveUp(*package, started.count(name) != 0))
            exhausted.emplace(name, package);
    if (!exhausted.empty())
        Logger::Log(TLog::Warn, TFormat(u"Checking previous run state: Found %1 package(s) that failed to be uploaded "
                                        u"after '%2' attempts, and will be marked as failed and no longer retried: %3",
                                        TString::number(qulonglong(exhausted.size())),
                                        TString::number(s_MaxFailedUploads), NamesList(exhausted)));
    if (!exhausted.empty())
        MovePackagesToStatusLocation(
            exhausted, UploadStatus::Failed,
            UploadResult(DateTime::GetLocalTime(), UploadResultCode::Unknown,
                         TFormat(u"Failed to upload package after %1 attempts.", TString::number(s_MaxFailedUploads))));

    // Started ones that are not given up become retries, with the attempt their run was stopped
    // in when it counts; PendingRetry ones stay as they are.
    for (const auto& [name, package] : started) {
        if (exhausted.count(name))
            continue;
        if (stoppedCounts.count(name)) {
            package->SetUploadStatus(UploadStatus::PendingRetry, UploadAttempts::StoppedAttempt(*package));
            continue;
        }
        Logger::Log(TLog::Info, TFormat(u"Package '%1' was being sent when the previous run stopped, which had made "
                                        u"progress on its upload or had no answer of the service yet; that costs no "
                                        u"attempt.",
                                        name));
        package->SetUploadStatus(UploadStatus::PendingRetry);
    }
}

void PackageManager::MovePackagesToStatusLocation(CrashPackageMap& packages, UploadStatus status, UploadResult result)
{
    for (const auto& [name, package] : packages) {
        package->SetUploadStatus(status, result);
        if (status == UploadStatus::Failed)
            package->DeleteMetaDataFiles();
    }
}

void PackageManager::DeleteCompletedPackages()
{
    CrashPackageMap finished = LoadPackagesByStatus(UploadStatus::Complete);
    const CrashPackageMap failed = LoadPackagesByStatus(UploadStatus::Failed);
    finished.insert(failed.begin(), failed.end());
    for (const auto& [name, package] : finished)
        package->DeleteAllFiles();
}

void PackageManager::LoadPackagesByStatus(CrashPackageMap& packages, UploadStatus status) const
{
    const TString word = StatusWord(status);
    Logger::Log(TLog::Detail, TFormat(u"Checking for packages in state %1 from previous run...", word));
    // Only crash package state files: the leftovers of a logs package must never be
    // read as a crash package (deleting one would delete the user's logs zip).
    const TString extension = Package::ConvertPackageTypeToString(PackageType::CrashPackage) + u"." + word;
    Filesystem* fs = Filesystem::GetInstance();
    const std::set<TPath> files = fs->ListFiles(m_dataDirectory, {extension}, true);
    if (!files.empty())
        Logger::Log(TLog::Detail, TFormat(u"Found %1 packages in state %2 from previous run.",
                                          TString::number(qulonglong(files.size())), word));
    for (const TPath& file : files) {
        // Left as it is for the rest of the run once a read of it failed.
        if (m_unread.count(PackageNameOfStateFile(file)))
            continue;
        PerPackage(
            [&] {
                std::shared_ptr<CrashPackage> package;
                try {
                    package = JsonFileSerializedObject::Load<CrashPackage>(file);
                } catch (const JsonFileSerializedObject::Unreadable& e) {
                    LeaveUnread(file, e);
                    return;
                }
                package->TakeStatusFromFileName();
                // A file holding another status is settled before the run's first load;
                // met here, it belongs to the loading of the status it holds.
                if (package->GetUploadStatus() != status && package->GetUploadStatus() != UploadStatus::Unknown) {
                    try {
                        package->SettleStateFileName();
                    } catch (const QorvaneException& e) {
                        WarnCollated(e.CollateMessagesForLog());
                    }
                    return;
                }
                packages.emplace(package->GetPackageName(), package);
            },
            [&](const TString& error) {
                // A record that does not read as one has been moved aside by the loader;
                // one it could not move is deleted, so its crash is packaged anew.
                bool removed = !fs->FileExists(file);
                const bool setAside = removed;
                if (!removed) {
                    try {
                        removed = fs->RemovePath(file);
                    } catch (const std::exception&) {
                        removed = false;
                    }
                }
                if (removed)
                    Logger::Log(TLog::Warn,
                                TFormat(setAside ? u"Error occurred when trying to load package status from file '%1'. "
                                                   u"File was moved aside so that upload will not be attempted again.  "
                                                   u"Error message: '%2'"
                                                 : u"Error occurred when trying to load package status from file '%1'. "
                                                   u"File was deleted so that upload will not be attempted again.  "
                                                   u"Error message: '%2'",
                                        file.NativeString(), error));
                else
                    Logger::Log(TLog::Detail,
                                TFormat(u"Error occurred when trying to load package status from file '%1'.Attempt to "
                                        u"delete the package status file failed. Crash will be ignored. Error "
                                        u"message: '%2'",
                                        file.NativeString(), error));
            });
    }
}

void PackageManager::LeaveUnread(const TPath& stateFile, const TPath::Exception& error) const
{
    if (!m_unread.insert(PackageNameOfStateFile(stateFile)).second)
        return;
    Logger::Log(TLog::Warn, TFormat(u"Package '%1' cannot be read now: %2. It is left as it is until a later run "
                                    u"reads it.",
                                    PackageNameOfStateFile(stateFile), error.CollateMessagesForLog()));
}

bool PackageManager::IsUnread(const CrashArtifactFile& artifact) const
{
    return m_unread.count(CrashPackage::PackageNameOf(artifact)) ||
           m_unread.count(CrashPackage::PackageNameOf(artifact, true));
}

PackageManager::CrashPackageMap PackageManager::LoadPackagesByStatus(UploadStatus status) const
{
    CrashPackageMap packages;
    LoadPackagesByStatus(packages, status);
    return packages;
}

void PackageManager::LoadPackagesForCurrentRun()
{
    for (UploadStatus status :
         {UploadStatus::Pending, UploadStatus::PendingRetry, UploadStatus::Failed, UploadStatus::Complete})
        LoadPackagesByStatus(m_packages, status);
}

void PackageManager::CheckFullDumpsRule(CrashPackageMap& packages)
{
    if (m_uploadFullDumps)
        return;
    for (auto it = packages.begin(); it != packages.end();) {
        // An uploaded package stays Complete: the rule keeps full dumps from leaving,
        // and these have left. (Without its manifest, a package counts as marked.)
        if (it->second->GetUploadStatus() == UploadStatus::Complete || !it->second->GetUploadFullDumps()) {
            ++it;
            continue;
        }
        Logger::Log(TLog::Warn,
                    TFormat(u"Marking package '%1' as failed due to full dumps no longer being allowed.", it->first));
        it->second->SetUploadStatus(UploadStatus::Failed);
        it = packages.erase(it);
    }
}

LeftoverFiles& PackageManager::Leftovers() const
{
    if (!m_leftovers)
        m_leftovers = LeftoverFiles::LoadFrom(m_dataDirectory);
    return *m_leftovers;
}

std::vector<std::shared_ptr<CrashArtifactFile>>
PackageManager::FindNewCrashArtifacts(const std::vector<TPath>& dumpDirectories) const
{
    Filesystem* fs = Filesystem::GetInstance();
    const Config* config = Config::GetInstance();
    const std::vector<TString> extensions = CrashArtifactFile::GetSupportedArtifactExtensions();
    const bool followSymlinks = config->CrashDumpDirectoriesFollowSymlinks();
    std::set<TPath> paths;
    for (const TPath& directory : dumpDirectories) {
        Logger::Log(TLog::Detail, TFormat(u"Getting file listing from directory (%1)", directory.NativeString()));
        const std::set<TPath> listed = fs->ListFilesRecursively(directory, extensions, true, false, followSymlinks);
        paths.insert(listed.begin(), listed.end());
    }
    Logger::Log(TLog::Info, TFormat(u"Found '%1' files with extensions matching crash artifact file extensions.",
                                    TString::number(qulonglong(paths.size()))));
    LeftoverFiles& leftovers = Leftovers();
    leftovers.KeepOnly(paths);

    const QRegularExpression exclusion(config->FilenameExclusionRegex(), QRegularExpression::CaseInsensitiveOption);
    if (!exclusion.isValid())
        Logger::Log(TLog::Warn, TFormat(u"The file name exclusion pattern '%1' is not a valid regular expression (%2); "
                                        u"no file is excluded.",
                                        config->FilenameExclusionRegex(), exclusion.errorString()));
    std::size_t excluded = 0;
    for (auto it = paths.begin(); it != paths.end();) {
        if (exclusion.isValid() && NameMatch(exclusion, it->NativeString()).hasMatch()) {
            it = paths.erase(it);
            ++excluded;
        } else {
            ++it;
        }
    }
    Logger::Log(TLog::Info, TFormat(u"Filtered '%1' files matching the exclude file regex config '%2'.",
                                    TString::number(qulonglong(excluded)), config->FilenameExclusionRegex()));

    // The manifests the reporter wrote for the packages it knows lie beside their dumps:
    // files of those packages, never a crash of their own.
    std::set<TPath> ownManifests;
    for (const auto& [name, package] : m_packages)
        if (package->IsDataFileSet(PackageDataFile::ManifestFile))
            ownManifests.insert(package->GetDataFilePath(PackageDataFile::ManifestFile));

    std::vector<std::shared_ptr<CrashArtifactFile>> artifacts;
    for (const TPath& path : paths) {
        if (ownManifests.count(path))
            continue;
        try {
            auto artifact = CrashArtifactFile::Make(path, fs->FileSize(path), fs->LastWriteTime(path));
            if (artifact->GetType() != CrashArtifactFileType::Unknown) {
                artifacts.push_back(std::move(artifact));
            } else if (leftovers.IsKnown(path)) {
                Logger::Log(TLog::Detail, TFormat(u"Passing over '%1', reported before: it is no crash artifact file.",
                                                  path.NativeString()));
            } else {
                Logger::Log(TLog::Warn,
                            TFormat(u"File is not a supported crash artifact file: '%1'.", path.NativeString()));
                leftovers.Remember(path);
            }
        } catch (const QorvaneException& e) {
            Logger::Log(TLog::Warn, TFormat(u"Exception occurred trying to create crash artifact for crash file '%1'. "
                                            u"Exception:'%2'",
                                            path.NativeString(), e.GetConcatenatedMessages()));
        }
    }
    leftovers.SaveChanges();
    return artifacts;
}

void PackageManager::ProcessCrashArtifactFiles(const std::vector<std::shared_ptr<CrashArtifactFile>>& artifacts)
{
    Logger::Log(TLog::Detail, u"Processing crash files...");
    // The known packages by the files they took in.
    std::multimap<TPath, std::shared_ptr<CrashPackage>> accepted;
    for (const auto& [name, package] : m_packages)
        for (const auto& file : package->GetAcceptedFiles())
            accepted.emplace(file->GetFullFilename(), package);

    using Groups = std::map<TString, std::shared_ptr<CrashArtifactFileSet>>;
    Groups groups;
    Groups changed; // by the name of the crash whose package took them in
    const auto add = [](Groups& into, const TString& name, const std::shared_ptr<CrashArtifactFile>& artifact) {
        auto& group = into[name];
        if (!group)
            group = std::make_shared<CrashArtifactFileSet>();
        group->insert(artifact);
    };
    // The crashes that files of no package belong to: a crash reported as left in place is
    // remembered while any of them is there.
    std::set<TString> present;
    for (const auto& artifact : artifacts) {
        const auto [first, last] = accepted.equal_range(artifact->GetFullFilename());
        if (first != last) {
            // A package's file as it took it in stays that package's; one that changed
            // since (a dump still growing then) is packaged again, as a crash of its own.
            if (std::all_of(first, last,
                            [&](const auto& entry) { return entry.second->HasChangedSincePackaged(*artifact); }))
                add(changed, CrashPackage::PackageNameOf(*artifact), artifact);
            continue;
        }
        const TString name = CrashPackage::PackageNameOf(*artifact);
        present.insert(name);
        // Packaged in an earlier run, under its name as it is or as it was before names
        // were fitted to the file name limit; or by a package that could not be read now.
        if (m_packages.count(name) || m_packages.count(CrashPackage::PackageNameOf(*artifact, true)) ||
            IsUnread(*artifact))
            continue;
        add(groups, name, artifact);
    }
    for (const auto& [name, group] : changed) {
        const auto primary =
            std::find_if(group->begin(), group->end(), [](const auto& a) { return a->IsPrimaryDumpFile(); });
        if (primary == group->end()) {
            Logger::Log(TLog::Detail, TFormat(u"Files of crash '%1' changed since it was packaged; none is a primary "
                                              u"dump, so they are not packaged again.",
                                              name));
            continue;
        }
        TString again;
        for (int generation = 2; again.isEmpty() || m_packages.count(again) || groups.count(again); ++generation)
            again = CrashPackage::PackageNameOf(**primary, false, generation);
        // A package of the crash that could not be read now may be the one made of them.
        if (m_unread.count(again)) {
            Logger::Log(TLog::Detail, TFormat(u"Files of crash '%1' changed since it was packaged; they are not "
                                              u"packaged again while package '%2' cannot be read.",
                                              name, again));
            continue;
        }
        groups[again] = group;
    }
    Logger::Log(TLog::Detail, TFormat(u"Found (%1) package(s).", TString::number(qulonglong(groups.size()))));

    Filesystem* fs = Filesystem::GetInstance();
    LeftoverFiles& leftovers = Leftovers();
    for (const auto& [name, group] : groups) {
        // Files left where they are on purpose, with no primary dump among them, were
        // reported when they were left: they are no crash.
        const bool primary = std::any_of(group->begin(), group->end(), [](const auto& a) { return a->IsPrimaryDumpFile(); });
        if (!primary && (leftovers.IsKnownCrash(name) ||
                         std::all_of(group->begin(), group->end(),
                                     [&](const auto& a) { return leftovers.IsKnown(a->GetFullFilename()); }))) {
            Logger::Log(TLog::Detail, TFormat(u"Passing over the files of crash '%1', reported before: none of them "
                                              u"is a primary dump.",
                                              name));
            continue;
        }
        // A crash with a file still being written is packaged in a later run, once it is whole.
        const auto writing = std::find_if(group->begin(), group->end(),
                                          [fs](const auto& a) { return fs->IsOpenForWriting(a->GetFullFilename()); });
        if (writing != group->end()) {
            Logger::Log(TLog::Info, TFormat(u"Crash '%1' is not packaged yet: its file '%2' is still being written.",
                                            name, (*writing)->GetFullFilename().NativeString()));
            continue;
        }
        PerPackage(
            [&, &name = name, &group = group] {
                auto package = std::make_shared<CrashPackage>(name, *group, m_uploadFullDumps);
                package->SetFilePath(GenerateCrashPackageFilename(name, UploadStatus::Pending, PackageType::CrashPackage));
                package->Save();
                m_packages.emplace(name, package);
                // Reported as the package was made: passed over once the package is done.
                if (!package->GetLeftOutFiles().empty())
                    leftovers.RememberCrash(name, package->GetLeftOutFiles());
            },
            [&, &name = name, &group = group](const TString& error) {
                Logger::Log(TLog::Warn, TFormat(u"Error occurred when trying to create upload package with PackageName "
                                                u"= '%1'.Package will not be uploaded. Error message: '%2'",
                                                name, error));
                if (!primary) {
                    std::set<TPath> files;
                    for (const auto& artifact : *group)
                        files.insert(artifact->GetFullFilename());
                    leftovers.RememberCrash(name, files);
                }
            });
    }
    leftovers.KeepOnlyCrashes(present);
    leftovers.SaveChanges();
    Logger::Log(TLog::Detail, u"Processing crash files... complete.");
}

TPath PackageManager::GenerateCrashPackageFilename(const TString& name, UploadStatus status, PackageType type) const
{
    return JoinPath(m_dataDirectory, TPath(TFormatVerbatim(u"%1.%2.%3", name, Package::ConvertPackageTypeToString(type),
                                                   StatusWord(status).toLower())));
}

void PackageManager::ZipPackage(Package& package) const
{
    const int generation = package.NextDerivedFilesGeneration(PackageDataFile::ZippedPackageFile);
    const TPath zipPath = package.DerivedFilePath(m_dataDirectory, PackageDataFile::ZippedPackageFile, generation);
    const std::vector<TPath> listed = package.GetFiles();
    const std::set<TPath> files(listed.begin(), listed.end());
    // The contents are lines of their own: one file to a line, each shown as a value.
    TString contents;
    for (const TPath& file : listed)
        contents += file.NativeString().Shown() + u"\n";
    const TString shownZip = zipPath.NativeString().Shown();
    const TString shownName = package.GetPackageName().Shown();
    Logger::Log(TLog::Info, TFormatVerbatim(u"Creating zip file '%1' for package PackageName '%2', with following "
                                            u"contents:\n'%3.'",
                                            shownZip, shownName, contents));

    // Each file goes in as it is now, and the zip records what it took: clean-up deletes
    // a file only while it is still that. A zip made again starts a new upload, so it takes
    // a file that changed since the package took it as it is now too, unless another package
    // holds it so (it was packaged again on its own, and goes up with that one). A file
    // deleted since the package was made (a log rotated away, say) is left out rather than
    // failing the whole package.
    Filesystem* fs = Filesystem::GetInstance();
    std::set<TPath> present;
    for (const TPath& file : files) {
        if (!fs->FileExists(file)) {
            Logger::Log(TLog::Warn, TFormat(u"File '%1' of package '%2' no longer exists; it is left out of the zip.",
                                            file.NativeString(), package.GetPackageName()));
            continue;
        }
        if (package.HasChangedSinceTaken(file)) {
            const auto holder = std::find_if(m_packages.begin(), m_packages.end(), [&](const auto& entry) {
                return entry.second.get() != &package && entry.second->HoldsAsItIsNow(file);
            });
            if (holder != m_packages.end()) {
                Logger::Log(TLog::Warn, TFormat(u"File '%1' of package '%2' has changed since the package took it in; "
                                                u"it is left out of the zip: package '%3' holds it as it is now.",
                                                file.NativeString(), package.GetPackageName(), holder->first));
                continue;
            }
        }
        present.insert(file);
    }
    // What a run stopped while making a zip of this generation left goes first.
    TString deleted;
    package.RemoveUnrecordedDerivedFiles({PackageDataFile::ZippedPackageFile}, deleted);
    std::map<TPath, FileStamp> taken;
    // The cause of an archive that cannot be created is the error of its file's creation,
    // which ZipFiles leaves in errno as it returns.
    if (!fs->ZipFiles(zipPath, present, &taken)) {
        const int error = errno;
        const TString text = TFormatVerbatim(u"Failed to create zip file '%1' for package '%2', with following "
                                             u"contents:\n'%3'",
                                             shownZip, shownName, contents);
        Logger::Log(TLog::Detail, text);
        ThrowPathError(text, zipPath, error, TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F2387A8()));
    }
    package.RecordDerivedFiles(generation, {{PackageDataFile::ZippedPackageFile, zipPath}}, taken);
    Logger::Log(TLog::Info, TFormatVerbatim(u"Successfully created zip file '%1' for package PackageName '%2', with "
                                            u"following contents:\n'%3'",
                                            shownZip, shownName, contents));
}

void PackageManager::CleanupPackage(Package& package)
{
    package.DeleteMetaDataFiles();
}

std::shared_ptr<LogsPackage> PackageManager::GetLogPackagePendingUpload(LogsType logsType, const TPath& logsZipPath,
                                                                        const TString& supportCaseNumber,
                                                                        const TString& emailAddress, const TUUID& podId,
                                                                        const TString& domainName)
{
    CleanupAnyPreviousRunLogPackageMetadata();
    const TUUID localId = SystemInfo::GetInstance()->CreateTUUID();
    const TPath packagePath = GenerateLogPackageFilename(TString(localId), PackageType::ZippedLogsPackage);
    // Locked before its state file exists: another run that sees the state file finds
    // the package in use.
    m_logsPackageLock.reset();
    m_logsPackageLock = std::make_unique<TLockFile>(LogsPackageLockPath(packagePath));
    auto package = LogsPackage::CreateLogsPackage(packagePath, logsZipPath.NativeString(), localId);

    const TPath metadataPath = JoinPath(m_dataDirectory, packagePath.Filename()).Concat(s_MetadataExtension);
    LogPackageMetadata metadata(logsType, supportCaseNumber, emailAddress, podId, domainName);
    metadata.SetFilePath(metadataPath);
    metadata.Save();
    package->SetDataFilePath(PackageDataFile::PackageMetadataFile, metadataPath);
    return package;
}

void PackageManager::ReleaseLogsPackage()
{
    if (!m_logsPackageLock)
        return;
    // Removed while still held: a run that opens the file before it goes finds it locked.
    TString deleted;
    Package::TryDeletePath(m_logsPackageLock->GetPath(), deleted);
    m_logsPackageLock.reset();
}

void PackageManager::ForEachEarlierLogsPackage(const std::function<void(const TPath& stateFile)>& cleanUp) const
{
    std::vector<TString> patterns;
    for (UploadStatus status :
         {UploadStatus::Pending, UploadStatus::Started, UploadStatus::Complete, UploadStatus::PendingRetry})
        patterns.push_back(LogsStateExtension(status));
    Filesystem* fs = Filesystem::GetInstance();
    for (const TPath& stateFile : fs->ListFiles(m_dataDirectory, patterns, true)) {
        const TPath lockPath = LogsPackageLockPath(stateFile.Parent() / TPath(stateFile.Stem()));
        std::unique_ptr<TLockFile> lock;
        try {
            lock = std::make_unique<TLockFile>(lockPath);
        } catch (const TPath::Exception& e) {
            Logger::Log(TLog::Detail, TFormat(u"Leaving the logs package '%1' alone: %2", stateFile.NativeString(),
                                              e.GetMessage()));
            continue;
        }
        cleanUp(stateFile);
        TString deleted;
        if (!fs->FileExists(stateFile))
            Package::TryDeletePath(lockPath, deleted);
    }
}

void PackageManager::CleanupAnyPreviousRunLogPackageMetadata()
{
    Logger::Log(TLog::Detail, TFormat(u"Removing packages in state %1 and %2 from previous run...",
                                      LogsStateExtension(UploadStatus::Started),
                                      LogsStateExtension(UploadStatus::Complete)));
    Filesystem* fs = Filesystem::GetInstance();
    ForEachEarlierLogsPackage([fs](const TPath& stateFile) {
        try {
            fs->RemovePath(stateFile);
        } catch (const std::exception&) {
            // Not reported: the next run tries again, and a leftover is never uploaded.
        }
    });
}

TPath PackageManager::GenerateLogPackageFilename(const TString& name, PackageType type) const
{
    return JoinPath(m_dataDirectory, TPath(TFormatVerbatim(u"%1.%2", name, Package::ConvertPackageTypeToString(type))));
}

} // namespace QorErrorReporting
