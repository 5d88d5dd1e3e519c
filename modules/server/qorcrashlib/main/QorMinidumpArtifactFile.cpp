/*
 * Builds an artifact object from a path when both parts of it fit. Make calls TryParseFilename,
 * which takes process name and pid from the file name and the correlation id from the parent path,
 * and returns null if either pattern fails. The parser reads the patterns' groups by name, so a
 * group must be renamed in both places.
 */
#include "QorMinidumpArtifactFile.h"

#include "ArtifactNamePattern.h"
#include "TUUIDUtils.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <QRegularExpression>

namespace QorErrorReporting {

namespace {

const char16_t* const s_CrashIdRegex = uR"((?<crash_id>[0-9A-Fa-f]{32}))";

const QRegularExpression& CrashArtifactFilenameRegex()
{
    // The first group is greedy, so the pid is the last all-digit field with a dot after it:
    // "app.12.34.dmp" gives process name "app.12", pid 34 and extension "dmp".
    static const QRegularExpression s_CrashArtifactFilenameRegex = ArtifactNamePattern(
        TString(uR"((?<process_name>.+)\.(?<pid>\d+)\.(?<extension>.*))"));
    return s_CrashArtifactFilenameRegex;
}

const QRegularExpression& CrashPackageDirectoryRegex()
{
    // The digits must stand directly before ".crash". Of a run of 34 hex digits the greedy start
    // takes the first two, and the id is the last 32.
    static const QRegularExpression s_CrashPackageDirectoryRegex = ArtifactNamePattern(TFormatVerbatim(uR"(.*%1\.crash)", s_CrashIdRegex));
    return s_CrashPackageDirectoryRegex;
}

} // namespace

QorMinidumpArtifactFile::QorMinidumpArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime,
                                                 const TString& processName, int pid, CrashArtifactFileType type,
                                                 const TUUID& crashCorrelationId)
    : MinidumpArtifactFile(path, size, lastWriteTime, processName, pid, type), m_crashCorrelationId(crashCorrelationId)
{
}

bool QorMinidumpArtifactFile::HasCrashCorrelationId() const { return true; }
TUUID QorMinidumpArtifactFile::GetCrashCorrelationId() const { return m_crashCorrelationId; }
bool QorMinidumpArtifactFile::HasCrashTimestamp() const { return false; }

std::int64_t QorMinidumpArtifactFile::GetCrashTimestamp() const
{
    throw QorvaneException(u"QorMinidump artifacts do not have crash timestamp.");
}

std::shared_ptr<CrashArtifactFile> QorMinidumpArtifactFile::Make(const TPath& path, std::uint64_t size,
                                                                 const DateTime& lastWriteTime)
{
    TString processName;
    int pid = 0;
    CrashArtifactFileType type = CrashArtifactFileType::Unknown;
    TUUID correlationId;
    if (!TryParseFilename(path, processName, pid, type, correlationId))
        return nullptr;
    return std::make_shared<QorMinidumpArtifactFile>(path, size, lastWriteTime, processName, pid, type, correlationId);
}

// Use the outputs only after true: a fitting name in a folder that does not fit leaves process
// name and pid already overwritten.
bool QorMinidumpArtifactFile::TryParseFilename(const TPath& path, TString& processName, int& pid,
                                               CrashArtifactFileType& type, TUUID& crashCorrelationId)
{
    // Only the type is taken from this call. Its result is ignored, so the two patterns below
    // decide whether the path fits.
    CrashArtifactFile::TryParseFilename(path, type);

    const NameMatch name(CrashArtifactFilenameRegex(), path.Filename().NativeString());
    if (!name.hasMatch())
        return false;
    processName = name.captured(u"process_name");
    pid = name.captured(u"pid").toInt(nullptr, 10);

    const NameMatch folder(CrashPackageDirectoryRegex(), path.Parent().NativeString());
    if (!folder.hasMatch())
        return false;
    crashCorrelationId = TUUIDUtils::TuuidFromString(folder.captured(u"crash_id"));
    return true;
}

} // namespace QorErrorReporting
