#pragma once
// One file that a crashed process left behind, recognised by its name: its path,
// size, last write time, the crashed process's name and id, its kind and whether it
// may be uploaded. Artifacts are made by the factories (Make) and always held through
// std::shared_ptr; an empty pointer means "not recognised". Apart from the upload
// permission an artifact does not change once made.

#include "Json.h"
#include "qorcoredata/DateTime.h"
#include "qorcoreplatform/TPath.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace QorErrorReporting {

// The kinds of artifact; the names are written in manifests.
enum class CrashArtifactFileType : std::int32_t {
    Unknown = 0,
    ErrorLog = 1,
    Manifest = 2,
    ProcessMiniDump = 3,
    ProcessFullDump = 4,
    GdbStacks = 5,
    JavaFatalErrorLog = 6,
    JavaHeapDump = 7,
    JavaStackFile = 8,
    TestExecutionMetadata = 9,
};

// Whether an artifact goes into the package upload; the names are written in manifests.
enum class UploadPermission : std::int32_t {
    Unknown = 0,
    Allowed = 1,
    NotAllowedFileTypeDisabledByAdmin = 2,
    NotAllowedFileExceedsSizeLimit = 3,
};

extern const std::map<CrashArtifactFileType, TString> s_artifactTypeMap;
extern const std::map<UploadPermission, TString> s_uploadPermissionMap;

class CrashArtifactFile {
public:
    CrashArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime, const TString& processName,
                      int pid, CrashArtifactFileType type);
    // No process name, pid 0.
    CrashArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime, CrashArtifactFileType type);
    virtual ~CrashArtifactFile();

    CrashArtifactFile(const CrashArtifactFile&) = delete;
    CrashArtifactFile& operator=(const CrashArtifactFile&) = delete;

    // The facts a file name may carry. Each Get throws QorvaneException
    // ("CrashArtifactFile does not implement: ...") unless its Has answers true.
    virtual bool IsPrimaryDumpFile() const;
    virtual bool HasPid() const;
    virtual bool HasCrashProcessName() const;
    virtual bool HasCrashCorrelationId() const;
    virtual TUUID GetCrashCorrelationId() const;
    virtual bool HasCrashTimestamp() const;
    // Unix time in seconds.
    virtual std::int64_t GetCrashTimestamp() const;
    virtual bool HasProcessStartDateTime() const;
    // The start time as the file name writes it, never parsed.
    virtual TString GetProcessStartDateTime() const;
    virtual bool HasGuidInFilename() const;
    virtual TUUID GetGuidInFilename() const;

    const TPath& GetFullFilename() const { return m_path; }
    std::uint64_t GetSize() const { return m_size; }
    const DateTime& GetLastWriteTime() const { return m_lastWriteTime; }
    const TString& GetCrashProcessName() const { return m_processName; }
    int GetCrashProcessId() const { return m_pid; }
    CrashArtifactFileType GetType() const { return m_type; }
    UploadPermission GetUploadPermission() const { return m_uploadPermission; }
    // Whether the file had `size` bytes and was last written at `lastWriteTime` (to the
    // second) when the artifact was made: the file has not changed since.
    bool HasSizeAndTime(std::uint64_t size, const DateTime& lastWriteTime) const;
    void SetUploadPermission(UploadPermission permission) { m_uploadPermission = permission; }

    // Recognises a listed file: the database-dump, product, database-engine,
    // in-house component, JVM and debugger-stack recognisers in this order; the first
    // that accepts the file wins. Never empty: a file none accepts is a plain artifact
    // of type Unknown (its suffix does not make it an error log). Recogniser
    // exceptions pass to the caller.
    static std::shared_ptr<CrashArtifactFile> Make(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime);
    // Re-makes an artifact from the object ToJsonObject wrote (keys matched ignoring
    // case, later keys win, values of other JSON types ignored): the kind and facts
    // come from the file name again, size, last write time and permission from the
    // object. Throws QorvaneException when the recognised kind differs from the
    // object's "type" (a dump stored as full by the marker rule of earlier versions, a
    // marker anywhere in its path, stays full), or when "last-write-time" does not parse.
    static std::shared_ptr<CrashArtifactFile> Make(const Json::Object& object);

    // An ErrorLog artifact whatever the name says; no process name, pid 0.
    static std::shared_ptr<CrashArtifactFile> MakeErrorLog(const TPath& path, std::uint64_t size,
                                                           const DateTime& lastWriteTime);

    // "filename", "type", "size", "last-write-time" (UTC text), "upload-permission".
    Json::Object ToJsonObject() const;

    // Types a path by its suffix, letter case significant: ".manifest", ".log",
    // ".txt", ".dmp" whose file name ends with "-full" or ".full" right before it (full
    // dump), ".dmp", ".testmetadata.json", else Unknown. Always true.
    static bool TryParseFilename(const TPath& path, CrashArtifactFileType& type);
    // The extensions listed in dump directories, without their dots.
    static std::vector<TString> GetSupportedArtifactExtensions();
    // ".manifest".
    static TString GetManifestExtension();
    // The type's name; "Unknown" for a value without one.
    static TString ConvertArtifactTypeToString(CrashArtifactFileType type);
    // The type named, ignoring case; Unknown when none is.
    static CrashArtifactFileType ConvertStringToArtifactType(const TString& name);
    // The permission's name; throws QorvaneException for a value without one.
    static TString ConvertUploadPermissionToString(UploadPermission permission);
    // The permission named, ignoring case; Unknown when none is.
    static UploadPermission ConvertStringToUploadPermission(const TString& name);

private:
    // Whether a full-dump marker stands anywhere in the path: how earlier versions typed dumps.
    static bool HasFullDumpMarkerAnywhere(const TPath& path);

    TPath m_path;
    std::uint64_t m_size;
    DateTime m_lastWriteTime;
    TString m_processName;
    int m_pid;
    CrashArtifactFileType m_type;
    UploadPermission m_uploadPermission = UploadPermission::Allowed;
};

// Orders artifacts by their full path, so that a crash's artifacts, its primary dump
// and its manifest do not depend on where the objects lie in memory. Two artifacts of
// one path are one member of a set: the first inserted stays.
struct CrashArtifactFilePathLess {
    bool operator()(const std::shared_ptr<CrashArtifactFile>& a, const std::shared_ptr<CrashArtifactFile>& b) const;
};

using CrashArtifactFileSet = std::set<std::shared_ptr<CrashArtifactFile>, CrashArtifactFilePathLess>;

} // namespace QorErrorReporting
