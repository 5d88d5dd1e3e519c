#pragma once
// A dump of the database engine: "<process>-error_<pid>_<NN-NNNN-NNNNNN>[-full].<extension>",
// the last part being the process start time as the engine writes it.

#include "StartTimeMinidumpArtifactFile.h"

namespace QorErrorReporting {

class OstraMinidumpArtifactFile : public StartTimeMinidumpArtifactFile {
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
