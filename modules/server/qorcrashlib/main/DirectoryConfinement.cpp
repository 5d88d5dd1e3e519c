/*
 * Decides by path comparison whether a file may be read or deleted. The constructor turns the
 * configured directories into root lists once; each query then brings its path to the same form,
 * absolute and either folded as text or with links resolved, and tests whether it lies below a
 * root. A path that cannot be made absolute or resolved becomes empty, which lies below no root,
 * so errors end in refusal.
 */
#include "DirectoryConfinement.h"

#include "Config.h"

#include <QRegularExpression>

#include <algorithm>
#include <system_error>

namespace QorErrorReporting {

namespace fs = std::filesystem;

namespace {

// The absolute path with "." and ".." folded away, links left as they are.
fs::path Lexical(const TPath& path)
{
    if (path.IsEmpty())
        return {};
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path.NativeBytes()), error);
    if (error)
        return {};
    absolute = absolute.lexically_normal();
    if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path())
        absolute = absolute.parent_path(); // "dir/" names "dir"
    return absolute;
}

// The path with every link and ".." resolved as far as the path exists.
fs::path Resolved(const fs::path& lexical)
{
    if (lexical.empty())
        return {};
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(lexical, error);
    return error ? fs::path() : resolved;
}

fs::path Resolved(const TPath& path)
{
    return Resolved(Lexical(path));
}

// Whether `path` lies strictly below `root`, compared by components.
bool IsBelow(const fs::path& path, const fs::path& root)
{
    // Strictly below: a root is not below itself, so a dump directory is never its own entry.
    // Comparing components keeps "/d/ab" from counting as below "/d/a".
    if (path.empty() || root.empty())
        return false;
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue; // a trailing separator
        if (p == path.end() || *p != *r)
            return false;
    }
    for (; p != path.end(); ++p)
        if (!p->empty())
            return true;
    return false;
}

bool IsBelowAny(const fs::path& path, const std::vector<fs::path>& roots)
{
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return IsBelow(path, root); });
}

bool HasParentReference(const TPath& path)
{
    const std::vector<TString> parts = path.toVector();
    return std::any_of(parts.begin(), parts.end(), [](const TString& part) { return part == u".."; });
}

} // namespace

namespace {

std::vector<TPath> WithLogDirectory(std::vector<TPath> dumpDirectories, const TPath& logDirectory)
{
    // The log directory widens reading only; it joins neither the delete roots nor the roots taken
    // as written.
    dumpDirectories.push_back(logDirectory);
    return dumpDirectories;
}

} // namespace

DirectoryConfinement::DirectoryConfinement(const std::vector<TPath>& dumpDirectories, const TPath& logDirectory,
                                           bool followSymlinks)
    : m_read(WithLogDirectory(dumpDirectories, logDirectory))
{
    for (const TPath& dir : dumpDirectories) {
        m_deleteRoots.push_back(Resolved(dir));
        if (followSymlinks)
            m_dumpRoots.push_back(Lexical(dir));
    }
}

DirectoryConfinement DirectoryConfinement::FromConfig()
{
    const Config* config = Config::GetInstance();
    return DirectoryConfinement(config->CrashDumpDirectories(), config->LogDirectory(),
                                config->CrashDumpDirectoriesFollowSymlinks());
}

bool DirectoryConfinement::MayRead(const TPath& path) const
{
    // The ".." test must look at the path before Lexical folds it: "/d/link/../x" folds to "/d/x",
    // yet the system would open x beside the link's target.
    return m_read.Allows(path) || (!HasParentReference(path) && IsBelowAny(Lexical(path), m_dumpRoots));
}

bool DirectoryConfinement::MayDelete(const TPath& path) const
{
    // Removing a link removes the link, not its target: what counts is the folder the
    // entry lies in. A path that climbs with ".." is refused outright.
    if (path.IsEmpty() || HasParentReference(path))
        return false;
    const fs::path lexical = Lexical(path);
    // Only the parent is resolved. With root "/d" and "/d/link" leading to "/etc", "/d/link"
    // itself may go, but "/d/link/x" becomes "/etc/x" and is refused unless links are followed.
    const fs::path entry = Resolved(lexical.parent_path()) / lexical.filename();
    return IsBelowAny(entry, m_deleteRoots) || IsBelowAny(lexical, m_dumpRoots);
}

TPath DirectoryConfinement::CrashDirectoryOf(const TPath& directory) const
{
    static const QRegularExpression crashFolder(QStringLiteral("^[0-9A-Fa-f]{32}\\.crash$"));
    // The climb stops at the first folder MayDelete refuses, so it cannot leave the dump
    // directories.
    for (TPath dir = directory; !dir.IsEmpty() && MayDelete(dir); dir = dir.Parent()) {
        if (crashFolder.match(dir.Filename().NativeString()).hasMatch())
            return dir;
    }
    return {};
}

} // namespace QorErrorReporting
