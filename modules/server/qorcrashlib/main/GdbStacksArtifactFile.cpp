/*
 * Turns the path of a debugger's stack file or its manifest into a typed artifact, working from
 * the name without opening the file. Make first reads the suffix, which settles both the artifact
 * type and which of two patterns must fit, then takes process, pid, signal and crash time from the
 * named groups. The patterns differ only in how they find the process name, so both must keep the
 * four group names that Make asks for.
 */
#include "GdbStacksArtifactFile.h"

#include "ArtifactNamePattern.h"

#include <QRegularExpression>

namespace QorErrorReporting {

namespace {

const char16_t* const s_ManifestFilenameSuffix = u".manifest";
const char16_t* const s_GdbStacksFilenameSuffix = u".txt";

const QRegularExpression& GdbStacksRegEx()
{
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The greedy first part takes as much as it can:
    // "gdb_web_app.412.11.1700000000.txt" gives the process "app", not "web_app".
    static const QRegularExpression s_GdbStacksRegEx = ArtifactNamePattern(
        TString(uR"(.*_(?<process_name>.+)\.(?<pid>\d+)\.(?<signal>\d+)\.(?<timestamp>\d+))"));
    return s_GdbStacksRegEx;
}

const QRegularExpression& GdbStacksManifestRegEx()
{
    // No underscore splits the name here: "web_app.412.11.1700000000.manifest" keeps "web_app"
    // whole.
    static const QRegularExpression s_GdbStacksManifestRegEx = ArtifactNamePattern(
        TString(uR"((?<process_name>.+)\.(?<pid>\d+)\.(?<signal>\d+)\.(?<timestamp>\d+))"));
    return s_GdbStacksManifestRegEx;
}

} // namespace

GdbStacksArtifactFile::GdbStacksArtifactFile(const TPath& path, std::uint64_t size, const DateTime& lastWriteTime,
                                             const TString& processName, int pid, CrashArtifactFileType type,
                                             int signal, std::int64_t crashTimestamp)
    : CrashArtifactFile(path, size, lastWriteTime, processName, pid, type), m_signal(signal),
      m_crashTimestamp(crashTimestamp)
{
}

bool GdbStacksArtifactFile::IsPrimaryDumpFile() const
{
    return GetType() == CrashArtifactFileType::GdbStacks;
}

bool GdbStacksArtifactFile::HasCrashTimestamp() const { return true; }
std::int64_t GdbStacksArtifactFile::GetCrashTimestamp() const { return m_crashTimestamp; }

std::shared_ptr<CrashArtifactFile> GdbStacksArtifactFile::Make(const TPath& path, std::uint64_t size,
                                                               const DateTime& lastWriteTime)
{
    const TString& text = path.NativeString();
    const bool stackFile = text.endsWith(s_GdbStacksFilenameSuffix);
    // Neither suffix gives Unknown, which does not by itself refuse the file; only a failed match
    // below does.
    const CrashArtifactFileType type = text.endsWith(s_ManifestFilenameSuffix) ? CrashArtifactFileType::Manifest
                                       : stackFile                             ? CrashArtifactFileType::GdbStacks
                                                                               : CrashArtifactFileType::Unknown;

    const QRegularExpression& pattern = stackFile ? GdbStacksRegEx() : GdbStacksManifestRegEx();
    const NameMatch match(pattern, path.Filename().NativeString());
    if (!match.hasMatch())
        return nullptr;
    // 64 bits: a 32-bit reading would turn every time after January 2038 into 0.
    const std::int64_t timestamp = match.captured(u"timestamp").toLongLong(nullptr, 10);
    // The groups hold digits alone, so a conversion fails only when the number is too large, and
    // the value is then 0.
    return std::make_shared<GdbStacksArtifactFile>(path, size, lastWriteTime, match.captured(u"process_name"),
                                                   match.captured(u"pid").toInt(nullptr, 10), type,
                                                   match.captured(u"signal").toInt(nullptr, 10), timestamp);
}

} // namespace QorErrorReporting
