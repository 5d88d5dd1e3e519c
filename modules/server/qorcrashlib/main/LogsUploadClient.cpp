/*
 * Sends one user-supplied zip of logs from start to finish. Run checks the zip, clears what
 * earlier packages left, obtains a pending package from the package manager, uploads it and then
 * deletes the package's files. The cleanup has to come before the new package is requested,
 * because the package manager then removes the state files that lead to the old encrypted copies.
 * Problems reading an earlier package are logged and passed over, while a failed upload leaves Run
 * as an exception.
 */
#include "LogsUploadClient.h"

#include "Config.h"
#include "Filesystem.h"
#include "Logger.h"
#include "LogsPackage.h"
#include "PackageEncrypter.h"
#include "PathConfinement.h"
#include "qorcoreplatform/TLogger.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <set>
#include <vector>

namespace QorErrorReporting {

LogsUploadClient::LogsUploadClient(LogsType logsType, const TPath& zippedLogsFile, const TString& emailAddress,
                                   const TString& supportCaseNumber, const TUUID& podId, const TString& domainName,
                                   const TPath& configFile)
    : UploadClient(configFile.NativeString()),
      m_logsType(logsType),
      m_zippedLogsFile(zippedLogsFile),
      m_emailAddress(emailAddress),
      m_supportCaseNumber(supportCaseNumber),
      m_podId(podId),
      m_domainName(domainName)
{
}

LogsUploadClient::~LogsUploadClient() = default;

void LogsUploadClient::Run()
{
    // Checked first so that a wrong path changes nothing: earlier copies are not removed and no
    // package is made.
    if (!Filesystem::GetInstance()->FileExists(m_zippedLogsFile))
        throw QorvaneException(TFormat(u"Unable to open file '%1'", m_zippedLogsFile.NativeString()),
                               TError::ErrorInfo(QorErrorsError::AutoGenError_0x8F230BE0(),
                                                 TError::ErrorSource::Application, 2));
    LogMessage(TLog::NonErrorSeverity::Info, u"Checking for logs that need uploading...");
    RemoveEarlierEncryptedCopies();
    const std::shared_ptr<LogsPackage> package = m_packageManager->GetLogPackagePendingUpload(
        m_logsType, m_zippedLogsFile, m_supportCaseNumber, m_emailAddress, m_podId, m_domainName);
    LogMessage(TLog::NonErrorSeverity::Info, TFormat(u"Checking for logs that need uploading: Found '%1' package(s) to "
                                                     u"upload.",
                                                     1));
    // An exception here skips the deletion and release below, so the package's files can remain; a
    // later run's RemoveEarlierEncryptedCopies looks for them.
    Upload(*package);
    // The count is fixed at 1 because a run sends exactly one package. The endpoint is logged in
    // its redacted form.
    LogMessage(TLog::NonErrorSeverity::Info,
               TFormat(u"Upload Result Summary: Successfully uploaded '%1' log package(s). Upload Endpoint: '%2'. ", 1,
                       Config::GetInstance()->CrashUploadUrl().ToRedactedString()));
    package->DeleteAllFiles();
    m_packageManager->ReleaseLogsPackage();
}

void LogsUploadClient::RemoveEarlierEncryptedCopies() const
{
    // The state files the package manager removes next; after that nothing would lead
    // to the encrypted copies of the user's logs they name.
    Filesystem* fs = Filesystem::GetInstance();
    const TPath dataDirectory = Config::GetInstance()->DataDirectory();
    // A state file is only a text in the data directory: what it names is removed only
    // when it lies there too.
    const PathConfinement confinement({dataDirectory});
    m_packageManager->ForEachEarlierLogsPackage([&](const TPath& stateFile) {
        std::shared_ptr<LogsPackage> earlier;
        // An unreadable state file costs only a warning. The return leaves this callback, not the
        // whole cleanup, so one bad record does not block the new upload.
        try {
            earlier = JsonFileSerializedObject::Load<LogsPackage>(stateFile);
        } catch (const std::exception& e) {
            Logger::Log(TLog::Warn, TFormat(u"Cannot read the earlier logs package '%1': %2", stateFile.NativeString(),
                                            TString::fromUtf8(e.what())));
            return;
        }
        // Named by the package, so found even when a run stopped before recording them: those
        // of every generation, with what writes of them stopped before their rename left.
        std::vector<TPath> leftovers;
        // If the search throws, leftovers stays empty and the files recorded in the state file are
        // still handled below.
        try {
            leftovers = earlier->FindDerivedFiles(
                dataDirectory, {PackageDataFile::EncryptedPackageFile, PackageDataFile::QorEncryptionMetadataFile});
        } catch (const TPath::Exception& e) {
            Logger::Log(TLog::Warn, e.CollateMessagesForLog());
        }
        // The progress record is found only through this list, as the search above does not ask
        // for it. The zip kind is left out on purpose: for a logs package it is the user's own
        // file.
        std::vector<TPath> named;
        for (PackageDataFile kind : {PackageDataFile::EncryptedPackageFile, PackageDataFile::QorEncryptionMetadataFile,
                                     PackageDataFile::PartsUploadedFile})
            if (earlier->IsDataFileSet(kind))
                named.push_back(earlier->GetDataFilePath(kind));
        for (const TPath& file : named) {
            // With a data directory of /data, a state file naming /home/a.zip gets a warning and
            // the file stays. The continue also skips the search for temporary files beside it.
            if (!confinement.Allows(file)) {
                Logger::Log(TLog::Warn, TFormat(u"Keeping '%1': it lies outside the data directory.",
                                                file.NativeString()));
                continue;
            }
            leftovers.push_back(file);
            // A run killed while writing it leaves it under a temporary name beside it.
            for (const TPath& temporary : fs->TemporaryFilesLeftBeside(file))
                leftovers.push_back(temporary);
        }
        // One file can be found both by the search and by its record; the set keeps it once, so it
        // is deleted and reported once.
        const std::set<TPath> each(leftovers.begin(), leftovers.end());
        TString deleted;
        for (const TPath& file : each)
            if (fs->FileExists(file))
                Package::TryDeletePath(file, deleted);
        // Nothing is logged when no file was deleted. The list is inserted verbatim to keep its
        // line breaks, so the package name has to be escaped separately with Shown.
        if (!deleted.isEmpty())
            Logger::Log(TLog::Info, TFormatVerbatim(u"Removed what the earlier logs package '%1' left:\n%2",
                                                    earlier->GetPackageName().Shown(), deleted));
    });
}

} // namespace QorErrorReporting
