#pragma once
// A dump in the crash handler's report database:
// ".../<process>/database/pending/<8-4-4-4-12 GUID>.<extension>", either separator
// allowed. The name carries the process but no pid.

#include "CrashArtifactFile.h"

namespace QorErrorReporting {

class CrashpadMinidumpArtifactFile : public CrashArtifactFile {
public:
    // Pid 0.
    CrashpadMinidumpArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime,
                                 const TString& processName, CrashArtifactFileType type, const TUUID& guid);

    bool IsPrimaryDumpFile() const override;
    bool HasPid() const override;
    bool HasGuidInFilename() const override;
    TUUID GetGuidInFilename() const override;

    // Empty when the path does not fit.
    static std::shared_ptr<CrashArtifactFile> Make(const TPath& path, std::uint64_t size,
                                                   const DateTime& lastWriteTime);
    // Matches the whole path; the type comes from the suffix.
    static bool TryParseFilename(const TPath& path, TString& processName, CrashArtifactFileType& type, TUUID& guid);

private:
    TUUID m_guid;
};

} // namespace QorErrorReporting
