/*
 * Recognises a crash handler dump by its path alone and builds the artifact object from the parts
 * of that path. Make starts from empty values, lets TryParseFilename fill them and constructs an
 * object only on a match.
 */
#include "CrashpadMinidumpArtifactFile.h"

#include "ArtifactNamePattern.h"

#include <QRegularExpression>

namespace QorErrorReporting {

namespace {

const QRegularExpression& CrashpadArtifactFilenameRegEx()
{
    // Built once, on the first call, and shared by later ones. The leading greedy part takes all
    // it can, so the process name is just the directory above "database":
    // "/a/b/srv/database/pending/..." gives "srv".
    static const QRegularExpression s_CrashpadArtifactFilenameRegEx = ArtifactNamePattern(TString(
        uR"(.*[\\/](?<crash_process_name>.*)[\\/]database[\\/]pending[\\/])"
        uR"((?<crashpad_file_guid>[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})\.(?<extension>.*))"));
    return s_CrashpadArtifactFilenameRegEx;
}

} // namespace

CrashpadMinidumpArtifactFile::CrashpadMinidumpArtifactFile(const TPath& path, std::uint64_t size,
                                                           const DateTime& lastWriteTime, const TString& processName,
                                                           CrashArtifactFileType type, const TUUID& guid)
    : CrashArtifactFile(path, size, lastWriteTime, processName, 0, type), m_guid(guid)
{
}

bool CrashpadMinidumpArtifactFile::IsPrimaryDumpFile() const
{
    return GetType() == CrashArtifactFileType::ProcessMiniDump;
}

// Tells callers that the pid 0 given to the base class is no real one.
bool CrashpadMinidumpArtifactFile::HasPid() const { return false; }
bool CrashpadMinidumpArtifactFile::HasGuidInFilename() const { return true; }
TUUID CrashpadMinidumpArtifactFile::GetGuidInFilename() const { return m_guid; }

std::shared_ptr<CrashArtifactFile> CrashpadMinidumpArtifactFile::Make(const TPath& path, std::uint64_t size,
                                                                      const DateTime& lastWriteTime)
{
    TString processName;
    CrashArtifactFileType type = CrashArtifactFileType::Unknown;
    TUUID guid;
    if (!TryParseFilename(path, processName, type, guid))
        return nullptr;
    return std::make_shared<CrashpadMinidumpArtifactFile>(path, size, lastWriteTime, processName, type, guid);
}

bool CrashpadMinidumpArtifactFile::TryParseFilename(const TPath& path, TString& processName,
                                                    CrashArtifactFileType& type, TUUID& guid)
{
    // The result is not checked: the pattern below alone decides whether the path fits. Since this
    // runs first, type may have changed even when false is returned, while processName and guid
    // are set only on a match.
    CrashArtifactFile::TryParseFilename(path, type);
    const NameMatch match(CrashpadArtifactFilenameRegEx(), path.NativeString());
    if (!match.hasMatch())
        return false;
    processName = match.captured(u"crash_process_name");
    // The pattern has already ensured the hexadecimal 8-4-4-4-12 form.
    guid = TUUID(match.captured(u"crashpad_file_guid"));
    return true;
}

} // namespace QorErrorReporting
