#pragma once
// Where paths read from inside crash artifacts may lead. Dumps, annotations and log
// events are written by processes that crashed, so a path named inside them is used
// only when it lies inside one of the configured directories once ".." and links are
// resolved: a crafted name must never make the reporter read, copy or upload another
// file of the user.

#include "qorcoreplatform/TPath.h"

#include <vector>

namespace QorErrorReporting {

class PathConfinement {
public:
    // Paths inside one of `roots` (resolved now; a root that does not exist yet is
    // taken as written, made absolute). No roots allow nothing.
    explicit PathConfinement(const std::vector<TPath>& roots);

    // The configured dump directories and the log directory.
    static PathConfinement FromConfig();

    // True when `path` is absolute, lies inside a root once ".." and links are
    // resolved, and is no existing directory, device, socket or pipe. A path that does
    // not exist (yet) is judged by where it would lie.
    bool Allows(const TPath& path) const;

    const std::vector<TPath>& GetRoots() const { return m_roots; }

private:
    std::vector<TPath> m_roots;
};

} // namespace QorErrorReporting
