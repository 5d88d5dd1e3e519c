#pragma once
// What a crashed JVM leaves: "<hs_err|java_heap|jstack>_<process>_pid_<pid>.<32 hex>.<ext>"
// (fatal-error log, heap dump, thread stacks), and the crash manifest beside them,
// "<process>.<pid>.<32 hex>.manifest". The 32 digits are the crash's correlation id.

#include "CrashArtifactFile.h"

namespace QorErrorReporting {

class JavaArtifactFile : public CrashArtifactFile {
public:
    JavaArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime, const TString& processName,
                     int pid, CrashArtifactFileType type, const TUUID& crashCorrelationId);

    // The fatal-error log is primary.
    bool IsPrimaryDumpFile() const override;
    bool HasCrashCorrelationId() const override;
    TUUID GetCrashCorrelationId() const override;

    // Empty when the file name fits neither pattern. The word before the process
    // name alone gives the type; the extension plays no part.
    static std::shared_ptr<CrashArtifactFile> Make(const TPath& path, std::uint64_t size,
                                                   const DateTime& lastWriteTime);

private:
    TUUID m_crashCorrelationId;
};

} // namespace QorErrorReporting
