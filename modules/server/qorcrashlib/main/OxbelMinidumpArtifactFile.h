#pragma once
// A dump of the in-house component: "<digits>_<digits>-<digits>_<process>.<pid>[.full].<extension>",
// the leading part being the process start time as the component writes it.

#include "StartTimeMinidumpArtifactFile.h"

namespace QorErrorReporting {

class OxbelMinidumpArtifactFile : public StartTimeMinidumpArtifactFile {
public:
    using StartTimeMinidumpArtifactFile::StartTimeMinidumpArtifactFile;

    // Empty when the file name does not fit.
    static std::shared_ptr<CrashArtifactFile> Make(const TPath& path, std::uint64_t size,
                                                   const DateTime& lastWriteTime);
    // The type comes from the suffix; the start time is kept as text.
    static bool TryParseFilename(const TPath& path, TString& processName, int& pid, CrashArtifactFileType& type,
                                 TString& processStartDateTime);
};

} // namespace QorErrorReporting
