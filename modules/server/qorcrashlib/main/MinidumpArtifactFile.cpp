/*
 * Turns a path into a minidump artifact by offering its file name to three recognisers in turn.
 */
#include "MinidumpArtifactFile.h"

#include "OstraMinidumpArtifactFile.h"
#include "OxbelMinidumpArtifactFile.h"
#include "QorMinidumpArtifactFile.h"

namespace QorErrorReporting {

MinidumpArtifactFile::MinidumpArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime,
                                           const TString& processName, int pid, CrashArtifactFileType type)
    : CrashArtifactFile(path, size, lastWriteTime, processName, pid, type)
{
}

// Side files answer false here as well, since just the one type is compared.
bool MinidumpArtifactFile::IsPrimaryDumpFile() const
{
    return GetType() == CrashArtifactFileType::ProcessMiniDump;
}

std::shared_ptr<CrashArtifactFile> MinidumpArtifactFile::Make(const TPath& path, std::uint64_t size,
                                                              const DateTime& lastWriteTime)
{
    // The order decides when a name fits two patterns: "12_3-4_app-error_7_01-2024-123456.5.dmp"
    // fits both later ones, and the database engine's is asked first.
    if (auto artifact = QorMinidumpArtifactFile::Make(path, size, lastWriteTime))
        return artifact;
    if (auto artifact = OstraMinidumpArtifactFile::Make(path, size, lastWriteTime))
        return artifact;
    return OxbelMinidumpArtifactFile::Make(path, size, lastWriteTime);
}

} // namespace QorErrorReporting
