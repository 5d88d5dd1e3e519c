#pragma once
// Where the application and the system keep their files.

#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <vector>

// The directory of the running program; with `subdirectory`, that directory inside it.
TString GetAppDirectory(const char* subdirectory);
// The directory of the loaded module (program or shared library) that holds
// `address`; nullptr: the running program.
TPath GetModuleDirectory(const void* address);
// The directory for the process's local-domain socket files when a caller names none:
// the temporary directory.
TPath GetLocalDomainDirectory();
// The root of the system's shared folders ("/").
TPath SystemRoot();
// `path` under the working directory when it exists there; otherwise the first
// directory under the working directory that matches `pattern` ("*" matches one
// component); otherwise `path` under the working directory.
TPath RelativePath(const TPath& path, const TPath& pattern);
// The product version: "1.0.0" in full, else major and minor ("1.0").
TString GetAppProductVersion(bool full);
// Whether logging is switched off for files in `directory`: it holds a file named
// "DisableLogging".
bool LogIsLoggingDisabled(const TPath& directory);

class TApplication {
public:
    // The organisation that the settings store belongs to by default.
    static const TString ORGANIZATION;
};

// Directories searched for shared libraries that the platform loads.
class TLibrary {
public:
    // Adds `directory` at the end of the search list, once.
    static void AddLoadPath(const TPath& directory);
    static std::vector<TPath> GetLoadPaths();
};
