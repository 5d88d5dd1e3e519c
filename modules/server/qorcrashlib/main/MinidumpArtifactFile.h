#pragma once
// A minidump or one of its side files, named by a minidump writer of the product,
// the database engine or the in-house component (the three subclasses).

#include "CrashArtifactFile.h"

namespace QorErrorReporting {

class MinidumpArtifactFile : public CrashArtifactFile {
public:
    MinidumpArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime,
                         const TString& processName, int pid, CrashArtifactFileType type);

    // A minidump is primary; a full dump never is.
    bool IsPrimaryDumpFile() const override;

    // The product's, the database engine's, then the in-house component's recogniser;
    // empty when none accepts the path.
    static std::shared_ptr<CrashArtifactFile> Make(const TPath& path, std::uint64_t size,
                                                   const DateTime& lastWriteTime);
};

} // namespace QorErrorReporting
