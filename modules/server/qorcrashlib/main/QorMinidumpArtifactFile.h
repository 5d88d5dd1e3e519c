#pragma once
// A file of a product crash: "<process>.<pid>.<extension>" in a folder whose path
// holds "<32 hex digits>.crash", the digits being the crash's correlation id.

#include "MinidumpArtifactFile.h"

namespace QorErrorReporting {

class QorMinidumpArtifactFile : public MinidumpArtifactFile {
public:
    QorMinidumpArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime,
                            const TString& processName, int pid, CrashArtifactFileType type,
                            const TUUID& crashCorrelationId);

    bool HasCrashCorrelationId() const override;
    TUUID GetCrashCorrelationId() const override;
    bool HasCrashTimestamp() const override;
    // Throws QorvaneException: these names carry no crash time.
    std::int64_t GetCrashTimestamp() const override;

    // Empty when the path does not fit.
    static std::shared_ptr<CrashArtifactFile> Make(const TPath& path, std::uint64_t size,
                                                   const DateTime& lastWriteTime);
    // The type comes from the suffix; the process name takes as much of the name as
    // it can. When several folders of the path name a correlation id, the last wins.
    static bool TryParseFilename(const TPath& path, TString& processName, int& pid, CrashArtifactFileType& type,
                                 TUUID& crashCorrelationId);

private:
    TUUID m_crashCorrelationId;
};

} // namespace QorErrorReporting
