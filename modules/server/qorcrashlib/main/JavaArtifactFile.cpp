/*
 * Recognises the files of a crashed JVM by name and builds the matching artifact without opening
 * them. Make tries the pattern of the dump files first and the manifest's second, and both paths
 * end in one helper that reads the process, pid and crash id. The id is what ties a manifest to
 * its dumps, as the two kinds of name are otherwise laid out differently.
 */
#include "JavaArtifactFile.h"

#include "ArtifactNamePattern.h"
#include "TUUIDUtils.h"
#include "qorsys/TFormat.h"

#include <QRegularExpression>

namespace QorErrorReporting {

namespace {

// Shared by both patterns, so the id is read the same way from a dump and from its manifest.
const char16_t* const s_CrashIdRegex = uR"((?<crash_id>[0-9A-Fa-f]{32}))";
const char16_t* const s_ManifestFilenameSuffix = u"manifest";

const QRegularExpression& JavaArtifactFilenameRegEx()
{
    // The process name is greedy, so the last "_pid_" that lets the rest match ends it:
    // "hs_err_web_app_pid_412.<32 hex>.log" gives hs_err, "web_app" and 412.
    static const QRegularExpression s_JavaArtifactFilenameRegEx = ArtifactNamePattern(TFormatVerbatim(
        uR"((?<java_type>hs_err|java_heap|jstack)_(?<process_name>.+)_pid_(?<pid>\d+)\.%1\.(?<extension>.*))",
        s_CrashIdRegex));
    return s_JavaArtifactFilenameRegEx;
}

const QRegularExpression& JavaArtifactManifestRegEx()
{
    static const QRegularExpression s_JavaArtifactManifestRegEx = ArtifactNamePattern(
        TFormatVerbatim(uR"((?<process_name>.+)\.(?<pid>\d+)\.%1\.%2)", s_CrashIdRegex, s_ManifestFilenameSuffix));
    return s_JavaArtifactManifestRegEx;
}

// Holds an entry for each word the java_type group accepts; a word added to the pattern needs one
// here too, or Make will not build a dump artifact for it.
const std::map<TString, CrashArtifactFileType> s_javaPrefixToArtifactTypeMap = {
    {u"hs_err", CrashArtifactFileType::JavaFatalErrorLog},
    {u"java_heap", CrashArtifactFileType::JavaHeapDump},
    {u"jstack", CrashArtifactFileType::JavaStackFile},
};

} // namespace

JavaArtifactFile::JavaArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime,
                                   const TString& processName, int pid, CrashArtifactFileType type,
                                   const TUUID& crashCorrelationId)
    : CrashArtifactFile(path, size, lastWriteTime, processName, pid, type), m_crashCorrelationId(crashCorrelationId)
{
}

bool JavaArtifactFile::IsPrimaryDumpFile() const
{
    // Heap dumps, thread stacks and manifests are therefore not primary.
    return GetType() == CrashArtifactFileType::JavaFatalErrorLog;
}

bool JavaArtifactFile::HasCrashCorrelationId() const { return true; }
TUUID JavaArtifactFile::GetCrashCorrelationId() const { return m_crashCorrelationId; }

std::shared_ptr<CrashArtifactFile> JavaArtifactFile::Make(const TPath& path, std::uint64_t size,
                                                          const DateTime& lastWriteTime)
{
    const TString name = path.Filename().NativeString();
    // Serves both patterns, so each must define process_name, pid and crash_id. A pid too large
    // for an int becomes 0.
    const auto build = [&](const NameMatch& match, CrashArtifactFileType type) {
        return std::make_shared<JavaArtifactFile>(path, size, lastWriteTime, match.captured(u"process_name"),
                                                  match.captured(u"pid").toInt(nullptr, 10), type,
                                                  TUUIDUtils::TuuidFromString(match.captured(u"crash_id")));
    };

    const NameMatch file(JavaArtifactFilenameRegEx(), name);
    if (file.hasMatch()) {
        const auto type = s_javaPrefixToArtifactTypeMap.find(file.captured(u"java_type"));
        if (type != s_javaPrefixToArtifactTypeMap.end())
            return build(file, type->second);
    }
    // Reached when the name is no known dump. Here a dot, not "_pid_", precedes the pid:
    // "web_app.412.<32 hex>.manifest".
    const NameMatch manifest(JavaArtifactManifestRegEx(), name);
    if (manifest.hasMatch())
        return build(manifest, CrashArtifactFileType::Manifest);
    return nullptr;
}

} // namespace QorErrorReporting
