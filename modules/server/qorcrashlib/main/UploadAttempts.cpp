#include "UploadAttempts.h"

#include "Filesystem.h"
#include "HTTPException.h"
#include "HttpRequestor.h"
#include "Logger.h"
#include "qorcore/CurlException.h"
#include "qorcoredata/DateTime.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/TFormat.h"

#include <optional>

namespace QorErrorReporting {

namespace {

// Members of a package's attempt record: the attempt's id, the upload it went on with, and
// whether the service answered one of its requests.
const std::string s_AttemptIdKey = "id";
const std::string s_AttemptUploadKey = "upload";
const std::string s_AttemptAnsweredKey = "answered";
const char* const s_Fresh = "fresh";
const char* const s_Resumed = "resumed";

const TString s_StoppedAttempt = u"Client failed to try upload package in previous run.";

// The text of the member `key` of the package's attempt record; empty without one.
TString AttemptMember(const Package& package, const std::string& key)
{
    const Json::Value& record = package.GetAttemptRecord();
    if (!record.is_object())
        return {};
    for (const auto& [name, value] : Json::GetObject(record))
        if (name == key && value.is_string())
            return TString::fromStdString(Json::GetString(value));
    return {};
}

// Whether the package's attempt record says that the service answered one of its requests.
bool AttemptAnswered(const Package& package)
{
    const Json::Value& record = package.GetAttemptRecord();
    if (!record.is_object())
        return false;
    for (const auto& [name, value] : Json::GetObject(record))
        if (name == s_AttemptAnsweredKey && value.is_boolean())
            return value.get<bool>();
    return false;
}

// The upload the attempt of a package's attempt record went on with; Unknown without one.
UploadKind AttemptsUpload(const Package& package)
{
    const TString upload = AttemptMember(package, s_AttemptUploadKey);
    if (upload == TString::fromLatin1(s_Resumed))
        return UploadKind::Resumed;
    return upload == TString::fromLatin1(s_Fresh) ? UploadKind::Fresh : UploadKind::Unknown;
}

enum class Told { Yes, No, CannotTell };

// The package's progress record, only looked at: nothing is set aside or changed here. Empty
// when there is none, or when it cannot be told (`cannotTell`: there but not readable now, or
// no record).
std::optional<PackageUploadProgress> ProgressRecordOf(const Package& package, bool& cannotTell)
{
    cannotTell = false;
    if (!package.IsDataFileSet(PackageDataFile::PartsUploadedFile))
        return std::nullopt;
    const TPath record = package.GetDataFilePath(PackageDataFile::PartsUploadedFile);
    try {
        return PackageUploadProgress(JsonFileSerializedObject::PeekJson(record));
    } catch (const TPath::Exception&) {
        cannotTell = Filesystem::GetInstance()->FileExists(record);
    } catch (const QorvaneException&) {
        cannotTell = true;
    } catch (const Json::TypeError&) {
        cannotTell = true;
    }
    return std::nullopt;
}

// Whether the package's progress record names an upload for the next attempt to resume.
Told UploadOnRecord(const Package& package)
{
    bool cannotTell = false;
    const std::optional<PackageUploadProgress> progress = ProgressRecordOf(package, cannotTell);
    if (cannotTell)
        return Told::CannotTell; // the next attempt reads it again, or sets it aside and starts afresh
    return progress && !progress->GetUploadId().isEmpty() ? Told::Yes : Told::No;
}

// Whether the package's last attempt resumed an upload begun by an earlier run. Its result
// tells, when it was recorded by a version that keeps it, and the attempt record of a stopped
// run; an attempt of an earlier version is taken to have resumed the upload its package still
// names.
Told LastAttemptResumed(const Package& package, bool leftStarted)
{
    const std::vector<UploadResult> results = package.GetUploadResults();
    const UploadKind told = leftStarted ? AttemptsUpload(package)
                            : results.empty() ? UploadKind::Unknown
                                              : results.back().GetUploadKind();
    if (told != UploadKind::Unknown)
        return told == UploadKind::Resumed ? Told::Yes : Told::No;
    return UploadOnRecord(package);
}

// Logs the failure of a package's attempt that the service's word made.
void LogFailure(const Package& package, const TString& text, UploadKind upload, TError::ErrorInfo&& error)
{
    Logger::LogEvent(TLog::Error, u"crashes-upload",
                     {{u"message", u"Crash upload failed."},
                      {u"package-name", package.GetPackageName()},
                      {u"exception", text},
                      {u"upload", upload == UploadKind::Resumed ? u"resumed" : u"fresh"}},
                     std::move(error));
}

// A failure of this machine: the package waits for the next run as a retry. A package whose
// attempt had not begun (everything of this machine comes first) is PendingRetry already or
// still Pending (a save refused before it), and needs no save a full disk might refuse; one
// Started is put back. When even that save fails, the package keeps its status, and the next
// run settles it as a stopped attempt.
void KeepForNextRun(Package& package, const QorvaneException& e)
{
    const auto* onFile = dynamic_cast<const TPath::Exception*>(&e);
    if (onFile && !onFile->FailedPathText().isEmpty())
        Logger::Log(TLog::Warn, TFormat(u"Package '%1' is not sent in this run: a file in '%2' could not be written or "
                                        u"read. This is no upload attempt; the package is tried again on the next run. "
                                        u"Error message: '%3'",
                                        package.GetPackageName(), TPath(onFile->FailedPathText()).Parent().NativeString(),
                                        e.CollateMessagesForLog()));
    else
        Logger::Log(TLog::Warn, TFormat(u"Package '%1' is not sent in this run: it could not be made ready or kept on "
                                        u"this machine. This is no upload attempt; the package is tried again on the "
                                        u"next run. Error message: '%2'",
                                        package.GetPackageName(), e.CollateMessagesForLog()));
    if (package.GetUploadStatus() != UploadStatus::Started)
        return;
    try {
        package.SetUploadStatus(UploadStatus::PendingRetry);
    } catch (const QorvaneException& again) {
        Logger::Log(TLog::Warn, TFormat(u"Package '%1' keeps the status of its attempt: %2", package.GetPackageName(),
                                        again.CollateMessagesForLog()));
    }
}

} // namespace

void UploadAttempts::Begin(Package& package, UploadKind upload)
{
    Json::Value record = Json::Value::object();
    record[s_AttemptIdKey] = TUUID::CreateUUID().ToString(1).toStdString();
    record[s_AttemptUploadKey] = upload == UploadKind::Resumed ? s_Resumed : s_Fresh;
    const Json::Value before = package.GetAttemptRecord();
    package.SetAttemptRecord(record);
    try {
        package.SetUploadStatus(UploadStatus::Started);
    } catch (...) {
        package.SetAttemptRecord(before);
        throw;
    }
}

void UploadAttempts::Answered(Package& package)
{
    const Json::Value before = package.GetAttemptRecord();
    if (!before.is_object() || AttemptAnswered(package))
        return;
    Json::Value record = before;
    record[s_AttemptAnsweredKey] = true;
    package.SetAttemptRecord(record);
    try {
        package.Save();
    } catch (...) {
        package.SetAttemptRecord(before);
        throw;
    }
}

void UploadAttempts::BeganAnew(Package& package)
{
    Json::Value record = package.GetAttemptRecord();
    if (!record.is_object())
        return;
    record[s_AttemptUploadKey] = s_Fresh;
    package.SetAttemptRecord(record);
}

void UploadAttempts::MadeProgress(const Package& package, PackageUploadProgress& progress, bool completing)
{
    const TString attempt = AttemptMember(package, s_AttemptIdKey);
    if (attempt.isEmpty() || progress.GetProgressOf() == attempt)
        return;
    progress.SetProgressOf(attempt);
    // The completion saves nothing of its own: the record says before it goes that this
    // attempt posted it.
    if (completing)
        progress.Save();
}

void UploadAttempts::Succeeded(Package& package)
{
    // The success and the status it brings are one save: a package never holds a success
    // while still named Started.
    package.SetUploadStatus(UploadStatus::Complete,
                            UploadResult(DateTime::GetLocalTime(), UploadResultCode::Success, u"Upload successful"));
}

bool UploadAttempts::IsServicesWord(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkException& e) {
        return !e.IsFailureOfThisMachine(); // a refused or failed connection
    } catch (const HTTPException&) {
        return true; // a status that is no success, or none in time
    } catch (const HttpRequestor::UnusableReply&) {
        return true;
    } catch (...) {
    }
    return false;
}

void UploadAttempts::Failed(Package& package, const std::exception_ptr& failure)
{
    const UploadKind upload = AttemptsUpload(package) == UploadKind::Resumed ? UploadKind::Resumed : UploadKind::Fresh;
    UploadResultCode code = UploadResultCode::ClientError;
    TString text;
    std::optional<TError::ErrorInfo> error;
    try {
        std::rethrow_exception(failure);
    } catch (const QorvaneException& e) {
        if (!IsServicesWord(failure)) {
            KeepForNextRun(package, e);
            return;
        }
        text = e.CollateMessagesForLog();
        if (dynamic_cast<const NetworkException*>(&e)) {
            code = UploadResultCode::NetworkError;
            error.emplace(QorErrorsError::UploadNewCrashes_CurlException_0x8B44F1EC(), TError::ErrorSource::Application, 2);
        } else {
            error.emplace(e.GetErrorInfo());
        }
    } catch (const Json::TypeError& e) {
        // A record of this machine with a value of another type: nothing the service said.
        KeepForNextRun(package, QorvaneException(TString::fromUtf8(e.what())));
        return;
    }
    LogFailure(package, text, upload, std::move(*error));
    try {
        package.SetUploadStatus(UploadStatus::PendingRetry, UploadResult(DateTime::GetLocalTime(), code, text, upload));
    } catch (const QorvaneException& e) {
        // Left Started: the next run settles it as a stopped attempt, which this one was.
        Logger::Log(TLog::Warn, TFormat(u"The failed attempt of package '%1' could not be recorded: %2",
                                        package.GetPackageName(), e.CollateMessagesForLog()));
    }
}

bool UploadAttempts::StoppedAttemptCounts(const Package& package)
{
    const TString attempt = AttemptMember(package, s_AttemptIdKey);
    if (attempt.isEmpty())
        return true; // an earlier version's attempt: it cannot tell what it did
    if (!AttemptAnswered(package))
        return false; // stopped before the service's word on any of its requests was kept
    bool cannotTell = false;
    const std::optional<PackageUploadProgress> progress = ProgressRecordOf(package, cannotTell);
    if (cannotTell)
        return false;
    return !progress || progress->GetProgressOf() != attempt;
}

UploadResult UploadAttempts::StoppedAttempt(const Package& package)
{
    return UploadResult(DateTime::GetLocalTime(), UploadResultCode::Unknown, s_StoppedAttempt,
                        AttemptsUpload(package));
}

bool UploadAttempts::MayGiveUp(Package& package, bool leftStarted)
{
    switch (LastAttemptResumed(package, leftStarted)) {
    case Told::No:
        return true;
    case Told::Yes:
        try {
            package.ForgetUploadProgress(u"its last attempt resumed an upload begun by an earlier run; it is not given "
                                         u"up before a new upload failed too, which its next attempt starts");
        } catch (const QorvaneException& e) {
            // Not given up all the same; a later run forgets the upload.
            Logger::Log(TLog::Warn, e.CollateMessagesForLog());
        }
        return false;
    case Told::CannotTell:
        Logger::Log(TLog::Warn, TFormat(u"Package '%1' is not given up in this run: whether its last attempt resumed "
                                        u"an upload cannot be told before its progress record is read.",
                                        package.GetPackageName()));
        return false;
    }
    return false;
}

} // namespace QorErrorReporting
