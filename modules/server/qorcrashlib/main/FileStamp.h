#pragma once
// One version of a file, as far as the reporter tells versions apart: its size, the time
// it was last written to the nanosecond, and its inode. Other bytes of the same size
// written within the same second, or another file put in its place, give another stamp.
// Records written before stamps were kept know a file only by its size and its last write
// time to the second; such a stamp is compared on those alone.

#include "Json.h"
#include "qorcoredata/DateTime.h"

#include <cstdint>
#include <optional>

namespace QorErrorReporting {

struct FileStamp {
    std::uint64_t size = 0;
    // Unix time in nanoseconds (whole seconds for a stamp that is not exact).
    std::int64_t lastWriteNs = 0;
    std::uint64_t inode = 0;
    // False: only the size and the time to the second are known.
    bool exact = true;

    // A stamp of which only the size and the last write time to the second are known.
    static FileStamp Coarse(std::uint64_t size, const DateTime& lastWriteTime);
    // Whether `now`, an exact stamp of the file as it is now, shows the version this stamp
    // was taken of.
    bool Matches(const FileStamp& now) const;

    // Adds "last-write-time-ns" and "inode" to `object`, which holds the size already;
    // nothing for a stamp that is not exact.
    void AddExactMembers(Json::Object& object) const;
    // The stamp of `object` with the size `size`: exact when the object holds
    // "last-write-time-ns" and "inode" as numbers, otherwise nothing.
    static std::optional<FileStamp> ReadExactMembers(const Json::Object& object, std::uint64_t size);
    // {"size", "last-write-time-ns", "inode"} of an exact stamp, and back; an object that
    // does not hold all three as numbers reads as nothing.
    Json::Value ToJson() const;
    static std::optional<FileStamp> FromJson(const Json::Value& value);
};

} // namespace QorErrorReporting
