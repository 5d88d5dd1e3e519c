#pragma once
// One version of a file, as far as the reporter tells versions apart: its size, the time
// it was last written to the nanosecond, and its inode; and, once a zip has read the file,
// the CRC-32 of the bytes it read. Other bytes of the same size written within the same
// second give another stamp. A file put in its place with the same size and time (a copy
// made with its time, a backup restored) is the same version when its bytes are: they are
// compared against the CRC-32 only then, when only the inode differs.
// Records written before stamps were kept know a file only by its size and its last write
// time to the second; such a stamp is compared on those alone.

#include "Json.h"
#include "qorcoredata/DateTime.h"

#include <cstdint>
#include <optional>

namespace QorErrorReporting {

// What a look at a file tells of one version of it (see Filesystem::HoldsVersion).
// CannotTell: the file is there but could not be examined or read now, which says neither
// that it is that version nor that it is another.
enum class FileVersion { Same, Other, CannotTell };

struct FileStamp {
    std::uint64_t size = 0;
    // Unix time in nanoseconds (whole seconds for a stamp that is not exact).
    std::int64_t lastWriteNs = 0;
    std::uint64_t inode = 0;
    // False: only the size and the time to the second are known.
    bool exact = true;
    // The CRC-32 of the file's bytes, where something read them all (a zip).
    std::optional<std::uint32_t> crc32;

    // A stamp of which only the size and the last write time to the second are known.
    static FileStamp Coarse(std::uint64_t size, const DateTime& lastWriteTime);
    // Whether `now`, an exact stamp of the file as it is now, shows the version this stamp
    // was taken of, by size, time and inode alone.
    bool Matches(const FileStamp& now) const;
    // Whether `now` differs from this stamp in its inode alone, with a CRC-32 here to
    // compare the file's bytes against: then the bytes decide.
    bool NeedsBytesCompared(const FileStamp& now) const;

    // Adds "last-write-time-ns" and "inode" (and "crc32" when known) to `object`, which holds
    // the size already; nothing for a stamp that is not exact.
    void AddExactMembers(Json::Object& object) const;
    // The stamp of `object` with the size `size`: exact when the object holds
    // "last-write-time-ns" and "inode" as numbers, otherwise nothing; "crc32" when it holds one.
    static std::optional<FileStamp> ReadExactMembers(const Json::Object& object, std::uint64_t size);
    // {"size", "last-write-time-ns", "inode"[, "crc32"]} of an exact stamp, and back; an
    // object that does not hold the first three as numbers reads as nothing.
    Json::Value ToJson() const;
    static std::optional<FileStamp> FromJson(const Json::Value& value);
};

} // namespace QorErrorReporting
