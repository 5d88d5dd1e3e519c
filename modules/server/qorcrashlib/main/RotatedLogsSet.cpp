/*
 * Walks the rotation chain of a log from file to file. ReadLogSet takes the first path from the
 * start file's header and each later one from the tail of the file just listed, and GetPaths hands
 * out the result. The paths come from log text, so each is checked against the confinement before
 * it is listed or opened.
 */
#include "RotatedLogsSet.h"

#include "LogHeaderAndTailParser.h"
#include "Logger.h"
#include "TextFileHeaderAndTail.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <utility>

namespace QorErrorReporting {

namespace {

constexpr std::uint64_t kHeaderAndTailBytes = 4000;
constexpr std::size_t kMaxChainLength = 20;

TPath SanitizePath(const TPath& path)
{
    return TPath::fromVector(path.toVector());
}

// Same file name in a folder of the same name: the product may have been started
// from another place, so the folders above that are not compared.
bool NameSameFile(const TPath& a, const TPath& b)
{
    return a.Filename() == b.Filename() && a.Parent().Filename() == b.Parent().Filename();
}

} // namespace

RotatedLogsSet::RotatedLogsSet(const TPath& startPath) : RotatedLogsSet(startPath, PathConfinement::FromConfig()) {}

RotatedLogsSet::RotatedLogsSet(const TPath& startPath, PathConfinement confinement)
    : m_startPath(startPath), m_confinement(std::move(confinement))
{
}

void RotatedLogsSet::ReadLogSet()
{
    // Set before the first read, so that GetPaths still returns the files found when a later step
    // throws.
    m_read = true;
    const TextFileHeaderAndTail start(m_startPath, kHeaderAndTailBytes, true);
    TPath current = LogHeaderAndTailParser(start.GetHeader()).GetOpenLogEvent().GetPath();
    TPath namedIn = m_startPath;

    while (!current.IsEmpty()) {
        if (!m_confinement.Allows(current)) {
            Logger::Log(TLog::Warn, TFormat(u"Rotated log '%1' named in '%2' lies outside the dump and log directories; "
                                            u"it is not included.",
                                            current.NativeString(), namedIn.NativeString()));
            return;
        }
        // This also ends a cycle: two files that name each other are listed ten times each, then
        // the next step throws.
        if (m_paths.size() == kMaxChainLength)
            throw QorvaneException(u"ReadLogSet has exceeded the max iteration count!");
        m_paths.push_back(current);

        const TextFileHeaderAndTail file(current, kHeaderAndTailBytes, true);
        const LogHeaderAndTailParser tail(file.GetTail());
        const RotateLogEvent& rotation = tail.GetRotateLogEvent();
        // For example, an old path "logs/a.log" matches the current "/srv/logs/a.log", but
        // "old/a.log" does not.
        const bool rotatedFromHere = NameSameFile(SanitizePath(rotation.GetOldPath()), SanitizePath(current));
        const bool closed = !tail.GetCloseLogEvent().GetPath().IsEmpty();
        namedIn = current;
        // A close event in the tail outweighs a rotation there; the empty path ends the loop.
        current = rotatedFromHere && !closed ? SanitizePath(rotation.GetNewPath()) : TPath();
    }
}

const std::vector<TPath>& RotatedLogsSet::GetPaths() const
{
    if (!m_read)
        throw QorvaneException(u"RotatedLogsSet: ReadLogSet must be called before GetPaths!");
    return m_paths;
}

} // namespace QorErrorReporting
