/*
 * Derives directories from the running program's path and the working directory, shortens the
 * build version, and keeps a process-wide list of library directories. Paths are looked up afresh
 * on each call; the library list is the only state that changes, and a mutex guards it.
 */
#include "qorcore/AppPaths.h"

#include "qorcore/AppConfig.h"
#include "qorcore/PathUtils.h"
#include "qorcoreplatform/TFile.h"

#include <dlfcn.h>
#include <glob.h>

#include <algorithm>
#include <mutex>

const TString TApplication::ORGANIZATION = TString(u"Qorvane");

TString GetAppDirectory(const char* subdirectory)
{
    TPath dir = ExecutablePath().Parent();
    if (subdirectory && *subdirectory)
        dir /= TPath(subdirectory);
    return dir.NativeString();
}

TPath GetModuleDirectory(const void* address)
{
    Dl_info info{};
    // dladdr gives the name the module was loaded under, which can be relative; anything but an
    // absolute path falls back to the program's directory.
    if (address && ::dladdr(address, &info) != 0 && info.dli_fname && info.dli_fname[0] == '/')
        return TPath::FromNative(info.dli_fname).Parent();
    return ExecutablePath().Parent();
}

TPath GetLocalDomainDirectory()
{
    return TemporaryDirectory();
}

TPath SystemRoot()
{
    return TPath(u"/");
}

TPath RelativePath(const TPath& path, const TPath& pattern)
{
    const TPath base = CurrentPath();
    const TPath direct = base / path;
    if (DirectoryExists(direct))
        return direct;
    glob_t matches{};
    const std::string expression = (base / pattern).NativeBytes();
    TPath found;
    if (::glob(expression.c_str(), GLOB_ONLYDIR | GLOB_NOSORT, nullptr, &matches) == 0 && matches.gl_pathc > 0) {
        std::vector<std::string> names(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
        // GLOB_NOSORT leaves the order open, so sorting makes the choice repeatable. The order is
        // by bytes: of "v10" and "v9", "v10" comes first.
        std::sort(names.begin(), names.end());
        found = TPath::FromNative(names.front());
    }
    ::globfree(&matches);
    // The fallback has already failed the existence test, so callers must be ready for a directory
    // that is not there.
    return found.IsEmpty() ? direct : found;
}

TString GetAppProductVersion(bool full)
{
    const TString version = AppConfig::GetInstance().GetBuildVersion();
    if (full)
        return version;
    const QStringList parts = version.split(u'.');
    // "1.2.3" becomes "1.2"; a version without a dot is returned whole.
    return parts.size() >= 2 ? TString(parts[0] + u'.' + parts[1]) : version;
}

bool LogIsLoggingDisabled(const TPath& directory)
{
    return !directory.IsEmpty() && FileExists(directory / TPath(u"DisableLogging"));
}

namespace {
std::mutex g_loadPathMutex;
std::vector<TPath> g_loadPaths;
} // namespace

void TLibrary::AddLoadPath(const TPath& directory)
{
    std::lock_guard lock(g_loadPathMutex);
    if (std::find(g_loadPaths.begin(), g_loadPaths.end(), directory) == g_loadPaths.end())
        g_loadPaths.push_back(directory);
}

std::vector<TPath> TLibrary::GetLoadPaths()
{
    std::lock_guard lock(g_loadPathMutex);
    // The caller gets a copy and can walk it while another thread adds directories.
    return g_loadPaths;
}
