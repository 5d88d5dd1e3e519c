#include "UploadAttempts.h"

#include "Filesystem.h"
#include "Logger.h"
#include "PackageUploadProgress.h"
#include "qorsys/TFormat.h"

namespace QorErrorReporting {

namespace {

enum class LastUpload { Fresh, Resumed, CannotTell };

// The upload the package's progress record names for the next attempt to resume: Resumed when
// it holds an upload identifier. Only looked at: nothing is set aside or changed here.
LastUpload UploadOnRecord(const Package& package)
{
    if (!package.IsDataFileSet(PackageDataFile::PartsUploadedFile))
        return LastUpload::Fresh;
    const TPath record = package.GetDataFilePath(PackageDataFile::PartsUploadedFile);
    try {
        const PackageUploadProgress progress(JsonFileSerializedObject::PeekJson(record));
        return progress.GetUploadId().isEmpty() ? LastUpload::Fresh : LastUpload::Resumed;
    } catch (const TPath::Exception&) {
        if (!Filesystem::GetInstance()->FileExists(record))
            return LastUpload::Fresh;
    } catch (const QorvaneException&) {
    } catch (const Json::TypeError&) {
    }
    // There but not readable now, or no record: the next attempt reads it again, or sets it
    // aside and starts afresh; either way it tells.
    return LastUpload::CannotTell;
}

// The upload the package's last attempt went on with. Its result tells, when it was recorded
// by a version that keeps it; an attempt of a stopped run, or of an earlier version, is taken
// to have resumed the upload its package still names.
LastUpload LastAttemptsUpload(const Package& package, bool leftStarted)
{
    const std::vector<UploadResult> results = package.GetUploadResults();
    if (!leftStarted && !results.empty() && results.back().GetUploadKind() != UploadKind::Unknown)
        return results.back().GetUploadKind() == UploadKind::Resumed ? LastUpload::Resumed : LastUpload::Fresh;
    return UploadOnRecord(package);
}

} // namespace

bool UploadAttempts::MayGiveUp(Package& package, bool leftStarted)
{
    switch (LastAttemptsUpload(package, leftStarted)) {
    case LastUpload::Fresh:
        return true;
    case LastUpload::Resumed:
        try {
            package.ForgetUploadProgress(u"its last attempt resumed an upload begun by an earlier run; it is not given "
                                         u"up before a new upload failed too, which its next attempt starts");
        } catch (const QorvaneException& e) {
            // Not given up all the same; a later run forgets the upload.
            Logger::Log(TLog::Warn, e.CollateMessagesForLog());
        }
        return false;
    case LastUpload::CannotTell:
        Logger::Log(TLog::Warn, TFormat(u"Package '%1' is not given up in this run: whether its last attempt resumed "
                                        u"an upload cannot be told before its progress record is read.",
                                        package.GetPackageName()));
        return false;
    }
    return false;
}

} // namespace QorErrorReporting
