#pragma once
// The JSON manifest beside a crash's primary dump. The crashed product may write it
// first; the reporter completes it once with package, process, system and artifact
// facts, adds the related crashes later and reads single values back. The product's
// own values always win: the reporter only adds keys that are missing, after the
// product's, in a fixed order. Every pair read from the file is written back.
//
// Artifacts listed in the file that lie outside the configured dump and log
// directories are left out of the artifact set (with a warning): a manifest never
// makes the reporter upload or delete a file elsewhere.

#include "CrashArtifactFile.h"
#include "JsonFileSerializedObject.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <functional>
#include <map>

namespace QorErrorReporting {

class RelatedCrashPackages;

// The kind of crash, named by the primary artifact's type.
enum class CrashPackageType : std::int32_t {
    Unspecified = 0,
    Minidump = 1,
    JavaError = 2,
    GdbStacks = 3,
};

class CrashManifest : public JsonFileSerializedObject {
public:
    // The keys the reporter knows.
    enum class Param : std::int32_t {
        Unspecified = 0,
        CrashArtifactFiles = 1,
        CrashCorrelationId = 2,
        CrashreporterProductBuild = 3,
        Domain = 4,
        Edition = 5,
        Executable = 6,
        Host = 8,
        ManifestVersion = 10,
        Os = 11,
        OsLocale = 12,
        OsVersion = 13,
        PackageName = 14,
        PackageType = 15,
        Pid = 16,
        Processor = 17,
        ProcessorArchitecture = 18,
        ProductBuild = 19,
        QorvaneLocale = 20,
        RelatedCrashPackages = 21,
        TestId = 22,
        Timestamp = 23,
        UploadFullDumps = 24,
    };

    static const std::map<Param, TString> s_paramNamesMap;
    static const std::map<CrashPackageType, TString> s_packageTypeNamesMap;
    static const TString s_ManifestVersion;
    static constexpr std::size_t s_MaxArtifactFilesInManifest = 20;

    // The product may write the manifest, and may be caught writing it: a manifest
    // that cannot be read is never moved aside, but left for a later run.
    static constexpr bool kSetAsideWhenUnreadable = false;

    // From the JSON of a manifest file, or an empty object for a new manifest. Throws
    // Json::TypeError when the value is not an object. A "crash-artifact-files" that is
    // not an array, and an entry that is no object or cannot be made again into an
    // artifact, is left out with a warning.
    explicit CrashManifest(const Json::Value& json);

    // Adds the artifacts of a "crash-artifact-files" list to `artifacts`. A value that
    // is no array, an entry that is no object or cannot be made again into an artifact,
    // and a file outside the configured dump and log directories are left out with a
    // warning. `added`, when given, is called with each artifact added and the entry it
    // was read from.
    using ArtifactAdded = std::function<void(const std::shared_ptr<CrashArtifactFile>&, const Json::Object& entry)>;
    static void ReadArtifactList(const Json::Value& list, CrashArtifactFileSet& artifacts,
                                 const ArtifactAdded& added = {});

    // True once the manifest lists artifacts: it was completed, here or before.
    bool IsManifestUpdated() const { return !m_crashArtifactFiles.empty(); }
    const CrashArtifactFileSet& GetCrashArtifactFiles() const { return m_crashArtifactFiles; }

    // Completes the manifest from the package's artifacts and saves it. Throws when it
    // was completed already (nothing changes) or when no artifact is a primary dump
    // (nothing is added or saved).
    void UpdateManifest(const TString& packageName, const CrashArtifactFileSet& artifacts, bool uploadFullDumps,
                        TString crashCorrelationId);
    // Adds the related-crash list unless the manifest has one, and then saves.
    void AddRelatedCrashPackages(const RelatedCrashPackages& relatedCrashPackages);

    // The manifest as one line of JSON for the log.
    TString ToRedactedString() const;
    Json::Value ToJson() const override { return m_manifest; }

    // The value of the first pair whose key is the parameter's, exactly. Absent or
    // null gives "", false or 0; a value of another JSON type throws Json::TypeError.
    TString GetValueAsString(Param param) const;
    bool GetValueAsBool(Param param) const;
    std::int64_t GetValueAsLong(Param param) const;

    // -1, 0 or 1 as "manifest-version" is below, equal to or above `version`,
    // compared number by number. std::invalid_argument or std::out_of_range when a
    // part is not a number.
    int CompareManifestVersion(const TString& version) const;

    static TString ConvertParamToString(Param param);
    static TString ConvertCrashPackageTypeToString(CrashPackageType type);
    // The kind of crash whose primary artifact has `type`.
    static CrashPackageType CrashPackageTypeOf(CrashArtifactFileType type);

private:
    Json::Value m_manifest;
    CrashArtifactFileSet m_crashArtifactFiles;
};

} // namespace QorErrorReporting
