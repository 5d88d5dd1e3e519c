#include "OxbelMinidumpArtifactFile.h"

#include <QRegularExpression>

namespace QorErrorReporting {

namespace {

const QRegularExpression& FilenameRegex()
{
    static const QRegularExpression s_OxbelCrashArtifactFilenameRegex(
        TString(uR"((?<start_date_time>\d+_\d+-\d+)_(?<process_name>.+)\.(?<pid>\d+)(\.full)?\.(?<extension>.*))"));
    return s_OxbelCrashArtifactFilenameRegex;
}

} // namespace

OxbelMinidumpArtifactFile::OxbelMinidumpArtifactFile(const TPath& path, std::uint64_t size,
                                                     const DateTime& lastWriteTime, const TString& processName,
                                                     int pid, CrashArtifactFileType type,
                                                     const TString& processStartDateTime)
    : MinidumpArtifactFile(path, size, lastWriteTime, processName, pid, type),
      m_processStartDateTime(processStartDateTime)
{
}

bool OxbelMinidumpArtifactFile::HasProcessStartDateTime() const { return true; }
TString OxbelMinidumpArtifactFile::GetProcessStartDateTime() const { return m_processStartDateTime; }

std::shared_ptr<CrashArtifactFile> OxbelMinidumpArtifactFile::Make(const TPath& path, std::uint64_t size,
                                                                   const DateTime& lastWriteTime)
{
    TString processName;
    int pid = 0;
    CrashArtifactFileType type = CrashArtifactFileType::Unknown;
    TString startDateTime;
    if (!TryParseFilename(path, processName, pid, type, startDateTime))
        return nullptr;
    return std::make_shared<OxbelMinidumpArtifactFile>(path, size, lastWriteTime, processName, pid, type,
                                                       startDateTime);
}

bool OxbelMinidumpArtifactFile::TryParseFilename(const TPath& path, TString& processName, int& pid,
                                                 CrashArtifactFileType& type, TString& processStartDateTime)
{
    CrashArtifactFile::TryParseFilename(path, type);
    const QRegularExpressionMatch match = FilenameRegex().match(path.Filename().NativeString());
    if (!match.hasMatch())
        return false;
    processName = match.captured(u"process_name");
    pid = match.captured(u"pid").toInt(nullptr, 10);
    processStartDateTime = match.captured(u"start_date_time");
    return true;
}

} // namespace QorErrorReporting
