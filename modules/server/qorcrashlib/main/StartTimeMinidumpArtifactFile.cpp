/*
 * Reads process name, pid and start time out of a dump's file name and keeps the start time as
 * text. The pattern comes from the caller, so one parser serves several naming schemes;
 * MakeIfNamed builds an object only after T's TryParseFilename has returned true.
 */
#include "StartTimeMinidumpArtifactFile.h"

#include "ArtifactNamePattern.h"

#include <QRegularExpression>

namespace QorErrorReporting {

StartTimeMinidumpArtifactFile::StartTimeMinidumpArtifactFile(const TPath& path, std::uint64_t size,
                                                             const DateTime& lastWriteTime, const TString& processName,
                                                             int pid, CrashArtifactFileType type,
                                                             const TString& processStartDateTime)
    : MinidumpArtifactFile(path, size, lastWriteTime, processName, pid, type),
      m_processStartDateTime(processStartDateTime)
{
}

bool StartTimeMinidumpArtifactFile::HasProcessStartDateTime() const { return true; }
TString StartTimeMinidumpArtifactFile::GetProcessStartDateTime() const { return m_processStartDateTime; }

bool StartTimeMinidumpArtifactFile::TryParseFilename(const QRegularExpression& pattern, const TPath& path,
                                                     TString& processName, int& pid, CrashArtifactFileType& type,
                                                     TString& processStartDateTime)
{
    // Runs before the name is matched, so `type` may be set even when false is returned; the other
    // outputs are then unchanged.
    CrashArtifactFile::TryParseFilename(path, type);
    const NameMatch match(pattern, path.Filename().NativeString());
    if (!match.hasMatch())
        return false;
    processName = match.captured(u"process_name");
    // Text that does not fit an int, such as 99999999999, gives pid 0 and still counts as a match.
    pid = match.captured(u"pid").toInt(nullptr, 10);
    processStartDateTime = match.captured(u"start_date_time");
    return true;
}

} // namespace QorErrorReporting
