/*
 * Supplies the in-house component's file-name pattern, where the start time leads, to the shared
 * start-time parsing.
 */
#include "OxbelMinidumpArtifactFile.h"

#include "ArtifactNamePattern.h"

#include <QRegularExpression>

namespace QorErrorReporting {

std::shared_ptr<CrashArtifactFile> OxbelMinidumpArtifactFile::Make(const TPath& path, std::uint64_t size,
                                                                   const DateTime& lastWriteTime)
{
    return MakeIfNamed<OxbelMinidumpArtifactFile>(path, size, lastWriteTime);
}

bool OxbelMinidumpArtifactFile::TryParseFilename(const TPath& path, TString& processName, int& pid,
                                                 CrashArtifactFileType& type, TString& processStartDateTime)
{
    // The process name is greedy and may hold dots, so the last run of digits between two dots is
    // the pid: "1_2-3_my.app.7.42.full.dmp" gives process "my.app.7" and pid 42.
    static const QRegularExpression s_OxbelCrashArtifactFilenameRegex = ArtifactNamePattern(
        TString(uR"((?<start_date_time>\d+_\d+-\d+)_(?<process_name>.+)\.(?<pid>\d+)(\.full)?\.(?<extension>.*))"));
    return StartTimeMinidumpArtifactFile::TryParseFilename(s_OxbelCrashArtifactFilenameRegex, path, processName, pid,
                                                           type, processStartDateTime);
}

} // namespace QorErrorReporting
