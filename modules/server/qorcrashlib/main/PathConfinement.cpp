#include "PathConfinement.h"

#include "Config.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace QorErrorReporting {

namespace {

namespace fs = std::filesystem;

// Absolute, with links of the existing part resolved and "." and ".." removed; empty
// when the path cannot be resolved.
fs::path Resolve(const TPath& path)
{
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(path.NativeBytes()), error), error);
    if (error)
        return {};
    return resolved.lexically_normal();
}

bool IsInside(const fs::path& path, const fs::path& root)
{
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) // the empty last element of a root written with a trailing separator
            continue;
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

} // namespace

PathConfinement::PathConfinement(const std::vector<TPath>& roots)
{
    for (const TPath& root : roots) {
        if (root.IsEmpty())
            continue;
        const fs::path resolved = Resolve(root);
        if (!resolved.empty())
            m_roots.push_back(TPath::FromNative(resolved.string()));
    }
}

PathConfinement PathConfinement::FromConfig()
{
    const Config* config = Config::GetInstance();
    std::vector<TPath> roots = config->CrashDumpDirectories();
    roots.push_back(config->LogDirectory());
    return PathConfinement(roots);
}

bool PathConfinement::Allows(const TPath& path) const
{
    if (path.IsEmpty() || !path.IsAbsolute())
        return false;
    const fs::path resolved = Resolve(path);
    if (resolved.empty())
        return false;
    const bool inside = std::any_of(m_roots.begin(), m_roots.end(), [&](const TPath& root) {
        return IsInside(resolved, fs::path(root.NativeBytes()));
    });
    // Only a file inside is asked what it is: nothing is learnt of one outside.
    if (!inside)
        return false;
    std::error_code error;
    const fs::file_status status = fs::status(resolved, error);
    return !fs::exists(status) || fs::is_regular_file(status);
}

} // namespace QorErrorReporting
