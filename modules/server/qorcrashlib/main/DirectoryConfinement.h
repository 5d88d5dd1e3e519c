#pragma once
// Which files the reporter may take into a crash package from a manifest, and which
// it may delete. Manifests lie in the dump directories, where crashed processes write,
// so a path listed in one is used only where PathConfinement allows it (inside a dump
// or log directory once ".." and links are resolved) or, when the configuration
// follows links in the dump directories, where it lies inside a dump directory as
// written. A crash's file is deleted only when the folder that holds its entry lies
// inside a dump directory (removing a link removes the link, never its target); the
// package's own records in the data directory are the package's to delete.

#include "PathConfinement.h"
#include "qorcoreplatform/TPath.h"

#include <filesystem>
#include <vector>

namespace QorErrorReporting {

class DirectoryConfinement {
public:
    DirectoryConfinement(const std::vector<TPath>& dumpDirectories, const TPath& logDirectory, bool followSymlinks);
    // The directories of the configuration (Config) as it stands now.
    static DirectoryConfinement FromConfig();

    // Whether a manifest may name the file as an artifact of its crash.
    bool MayRead(const TPath& path) const;
    // Whether the file or empty directory at `path` may be removed. The dump
    // directories themselves may not, nor a path that climbs with "..".
    bool MayDelete(const TPath& path) const;
    // The nearest of `directory` and its parents that is a crash's own folder
    // ("<32 hex digits>.crash") and may be removed; empty when there is none.
    TPath CrashDirectoryOf(const TPath& directory) const;

private:
    PathConfinement m_read;
    std::vector<std::filesystem::path> m_deleteRoots; // the dump directories, resolved
    std::vector<std::filesystem::path> m_dumpRoots;   // as written, when links are followed
};

} // namespace QorErrorReporting
