/*
 * Supplies the database engine's file-name pattern to the start-time parsing it shares with its
 * sibling class.
 */
#include "OstraMinidumpArtifactFile.h"

#include "ArtifactNamePattern.h"

#include <QRegularExpression>

namespace QorErrorReporting {

std::shared_ptr<CrashArtifactFile> OstraMinidumpArtifactFile::Make(const TPath& path, std::uint64_t size,
                                                                   const DateTime& lastWriteTime)
{
    return MakeIfNamed<OstraMinidumpArtifactFile>(path, size, lastWriteTime);
}

bool OstraMinidumpArtifactFile::TryParseFilename(const TPath& path, TString& processName, int& pid,
                                                 CrashArtifactFileType& type, TString& processStartDateTime)
{
    // Built once, on the first call. "app-error_42_01-2024-123456-full.dmp" gives process "app",
    // pid 42 and start time "01-2024-123456"; "-full" stays outside the named groups.
    static const QRegularExpression s_OstraCrashArtifactFilenameRegex = ArtifactNamePattern(
        TString(uR"((?<process_name>.+)-error_(?<pid>\d+)_(?<start_date_time>[0-9]{2}-[0-9]{4}-[0-9]{6})(-full)?\.(?<extension>.*))"));
    // The base class must be named, because this class's own TryParseFilename hides the overload
    // that takes a pattern.
    return StartTimeMinidumpArtifactFile::TryParseFilename(s_OstraCrashArtifactFilenameRegex, path, processName, pid,
                                                           type, processStartDateTime);
}

} // namespace QorErrorReporting
