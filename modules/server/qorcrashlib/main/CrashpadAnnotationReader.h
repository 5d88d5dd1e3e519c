#pragma once
// The simple annotations that the crash handler stores in its dumps: a dictionary of
// UTF-8 keys and values inside the handler's information stream of the minidump.
// The dump was written by a process that crashed, so every byte is untrusted: each
// field is bounds-checked in 64-bit arithmetic before it is read, and a malformed
// file gives no value, never a crash.

#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <optional>

namespace QorErrorReporting {

// The value of the first annotation whose key equals `key` (letter case significant),
// or no value. Reads only the header, the stream directory and the structures on the
// way to the value through the file-system facade, a window at a time: memory stays
// bounded (a string is at most 4 MiB) whatever the size of the dump. Never throws; a
// read failure and an information stream of version 0 are logged as warnings.
std::optional<TString> ReadCrashpadSimpleAnnotation(const TPath& dumpPath, const TString& key);

} // namespace QorErrorReporting
