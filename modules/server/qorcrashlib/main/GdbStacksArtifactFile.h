#pragma once
// Stack text files a debugger wrote for a crashed process,
// "<anything>_<process>.<pid>.<signal>.<Unix time>.txt", and their manifests,
// "<process>.<pid>.<signal>.<Unix time>.manifest".

#include "CrashArtifactFile.h"

namespace QorErrorReporting {

class GdbStacksArtifactFile : public CrashArtifactFile {
public:
    GdbStacksArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime,
                          const TString& processName, int pid, CrashArtifactFileType type, int signal,
                          std::int64_t crashTimestamp);

    // A stack file is primary.
    bool IsPrimaryDumpFile() const override;
    bool HasCrashTimestamp() const override;
    std::int64_t GetCrashTimestamp() const override;
    int GetSignal() const { return m_signal; }

    // Empty when the file name does not fit. A stack file (".txt") needs an
    // underscore before the process name, which starts after the last underscore
    // that lets the rest match; any other file takes everything before the pid.
    // The crash time is read as 64 bits, so times after 2038 stay exact.
    static std::shared_ptr<CrashArtifactFile> Make(const TPath& path, std::uint64_t size,
                                                   const DateTime& lastWriteTime);

private:
    int m_signal;
    std::int64_t m_crashTimestamp;
};

} // namespace QorErrorReporting
