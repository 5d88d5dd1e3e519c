#pragma once
// The common part of the two dump families whose names carry the crashed process's
// start time instead of a correlation id (database engine, in-house component): the
// start time is kept as the name writes it and never parsed.

#include "MinidumpArtifactFile.h"

class QRegularExpression;

namespace QorErrorReporting {

class StartTimeMinidumpArtifactFile : public MinidumpArtifactFile {
public:
    StartTimeMinidumpArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime,
                                  const TString& processName, int pid, CrashArtifactFileType type,
                                  const TString& processStartDateTime);

    bool HasProcessStartDateTime() const override;
    TString GetProcessStartDateTime() const override;

protected:
    // Types the path by its suffix and reads the groups "process_name", "pid" and
    // "start_date_time" of `pattern`, searched in the file name.
    static bool TryParseFilename(const QRegularExpression& pattern, const TPath& path, TString& processName, int& pid,
                                 CrashArtifactFileType& type, TString& processStartDateTime);

    // An artifact of class T when T::TryParseFilename accepts the path; else empty.
    template <typename T>
    static std::shared_ptr<CrashArtifactFile> MakeIfNamed(const TPath& path, std::uint64_t size,
                                                          const DateTime& lastWriteTime)
    {
        TString processName;
        int pid = 0;
        CrashArtifactFileType type = CrashArtifactFileType::Unknown;
        TString startDateTime;
        if (!T::TryParseFilename(path, processName, pid, type, startDateTime))
            return nullptr;
        return std::make_shared<T>(path, size, lastWriteTime, processName, pid, type, startDateTime);
    }

private:
    TString m_processStartDateTime;
};

} // namespace QorErrorReporting
