#pragma once
// The platform's file operations beyond single paths: copying, removing and listing.

#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <dirent.h>

#include <vector>

namespace FileCopyOption {
// Copy options: without Overwrite an existing destination is an error.
inline constexpr int Overwrite = 1;
} // namespace FileCopyOption

// Copies `from` to `to`. The copy is written under a temporary name beside `to`,
// forced to the disk and renamed into place (TAtomicFile), so `to` never holds a
// partial copy and a link at `to` is replaced, not written through.
// Throws TPath::Exception ("TFilesystem: " when `from` is missing).
void CopyFile(const TPath& from, const TPath& to, int options);

// Removes a file, a link or an empty directory. True when the path is gone
// afterwards (a path that was already gone counts as removed).
bool RemovePath(const TPath& path);

// The next entry of the listing `dir` of `directory`, or null at its end. A listing that fails
// on the way (an I/O error) throws TPath::Exception: what it gave until then is not the
// directory's content, and taking it for that would make files that are there look gone.
const dirent* NextDirectoryEntry(DIR* dir, const TPath& directory);

// The regular files directly in `directory` whose names end with a dot and one of
// `extensions` (an extension may itself hold dots), compared ignoring case when
// `ignoreCase` is set; full paths, unsorted. Throws TPath::Exception when the
// directory cannot be read.
std::vector<TString> ListFiles(const TPath& directory, const std::vector<TString>& extensions, bool ignoreCase);

// As ListFiles, at any depth below `directory`, appended to `out`. Symbolic links
// (to files and to directories) are followed only when `followSymlinks` is set; a
// directory reached twice through links is listed once. A directory that cannot be
// read (opened or listed to its end) throws TPath::Exception when `stopOnError` is set and is
// skipped otherwise, with nothing of it or below it in `out`.
void ListFilesRecursively(const TPath& directory, const std::vector<TString>& extensions, std::vector<TString>& out,
                          bool ignoreCase, bool stopOnError, bool followSymlinks);
