#include "OstraMinidumpArtifactFile.h"

#include <QRegularExpression>

namespace QorErrorReporting {

namespace {

const QRegularExpression& FilenameRegex()
{
    static const QRegularExpression s_OstraCrashArtifactFilenameRegex(
        TString(uR"((?<process_name>.+)-error_(?<pid>\d+)_(?<start_date_time>[0-9]{2}-[0-9]{4}-[0-9]{6})(-full)?\.(?<extension>.*))"));
    return s_OstraCrashArtifactFilenameRegex;
}

} // namespace

OstraMinidumpArtifactFile::OstraMinidumpArtifactFile(const TPath& path, std::uint64_t size,
                                                     const DateTime& lastWriteTime, const TString& processName,
                                                     int pid, CrashArtifactFileType type,
                                                     const TString& processStartDateTime)
    : MinidumpArtifactFile(path, size, lastWriteTime, processName, pid, type),
      m_processStartDateTime(processStartDateTime)
{
}

bool OstraMinidumpArtifactFile::HasProcessStartDateTime() const { return true; }
TString OstraMinidumpArtifactFile::GetProcessStartDateTime() const { return m_processStartDateTime; }

std::shared_ptr<CrashArtifactFile> OstraMinidumpArtifactFile::Make(const TPath& path, std::uint64_t size,
                                                                   const DateTime& lastWriteTime)
{
    TString processName;
    int pid = 0;
    CrashArtifactFileType type = CrashArtifactFileType::Unknown;
    TString startDateTime;
    if (!TryParseFilename(path, processName, pid, type, startDateTime))
        return nullptr;
    return std::make_shared<OstraMinidumpArtifactFile>(path, size, lastWriteTime, processName, pid, type,
                                                       startDateTime);
}

bool OstraMinidumpArtifactFile::TryParseFilename(const TPath& path, TString& processName, int& pid,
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
