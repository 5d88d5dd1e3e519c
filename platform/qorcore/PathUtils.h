#pragma once
// The platform's path helpers. Failures throw TPath::Exception: a missing path, or
// one that cannot be moved, gives a text that starts "TFilesystem: ".

#include "qorcoreplatform/TFile.h"
#include "qorcoreplatform/TPath.h"
#include "qorcoredata/DateTime.h"

#include <cstdint>

TPath JoinPath(const TPath& base, const TPath& component);
// Creates the directory and any missing parents, each owner-only (0700) whatever the
// umask; an existing directory is success and is left as it is.
void CreateDirectory(const TPath& path);
// Throws the file layer's exception, "The <what> '<path>' is not a directory.", when
// something other than a directory is at `path` (a file, say, or a link to one): a
// directory the configuration names that can never serve. Nothing there, or a
// directory, passes.
void RefuseNonDirectory(const TPath& path, const TString& what);
// $TMPDIR when set, else /tmp.
TPath TemporaryDirectory();
// Renames within one file system; fails when `from` is missing or cannot be moved.
void RenamePath(const TPath& from, const TPath& to);
// Deletes a file; a file that is already gone is success.
void DeleteFile(const TPath& path);
// The file's last modification, as local time.
DateTime LastWriteTime(const TPath& path);
std::uint64_t FileSize(const TPath& path);
