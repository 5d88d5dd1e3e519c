/*
 * Compares two looks at a file and stores stamps as JSON members. Matches decides first;
 * NeedsBytesCompared then singles out the mismatch that only the file's bytes can settle. Exact
 * stamps survive writing and reading back, while a coarse one is written as its size alone and
 * reads as nothing.
 */
#include "FileStamp.h"

namespace QorErrorReporting {

namespace {

const char* const kSizeKey = "size";
const char* const kLastWriteNsKey = "last-write-time-ns";
const char* const kInodeKey = "inode";
const char* const kCrc32Key = "crc32";
constexpr std::int64_t kNsPerSecond = 1000000000;

// Seconds of a time in nanoseconds, rounded down also before 1970.
std::int64_t WholeSeconds(std::int64_t ns)
{
    // Division truncates toward zero, so -1 ns would give second 0; the negative remainder takes
    // one off, giving -1.
    return ns / kNsPerSecond - (ns % kNsPerSecond < 0 ? 1 : 0);
}

// The integer member `key` of `object` (the last one of that name, letter case ignored).
std::optional<std::uint64_t> Integer(const Json::Object& object, const char* key)
{
    // A later member of the same name replaces the earlier one even when it is no integer, which
    // clears the result.
    std::optional<std::uint64_t> found;
    for (const auto& [name, value] : object)
        if (Json::KeyIs(name, TString::fromLatin1(key)))
            found = value.is_number_integer() ? std::optional(Json::GetUInt64(value)) : std::nullopt;
    return found;
}

} // namespace

FileStamp FileStamp::Coarse(std::uint64_t size, const DateTime& lastWriteTime)
{
    return {size, lastWriteTime.GetAsUnixTime() * kNsPerSecond, 0, false, std::nullopt};
}

bool FileStamp::Matches(const FileStamp& now) const
{
    if (size != now.size)
        return false;
    // A coarse stamp has no real inode or nanoseconds, so both times are cut to seconds: 5.0 s and
    // 5.9 s match.
    if (!exact || !now.exact)
        return WholeSeconds(lastWriteNs) == WholeSeconds(now.lastWriteNs);
    return lastWriteNs == now.lastWriteNs && inode == now.inode;
}

bool FileStamp::NeedsBytesCompared(const FileStamp& now) const
{
    // Filesystem::HoldsVersion dereferences crc32 after this returns true, so the test for its
    // presence must stay.
    return crc32 && exact && now.exact && size == now.size && lastWriteNs == now.lastWriteNs && inode != now.inode;
}

void FileStamp::AddExactMembers(Json::Object& object) const
{
    if (!exact)
        return;
    object.emplace_back(kLastWriteNsKey, lastWriteNs);
    object.emplace_back(kInodeKey, inode);
    if (crc32)
        object.emplace_back(kCrc32Key, *crc32);
}

std::optional<FileStamp> FileStamp::ReadExactMembers(const Json::Object& object, std::uint64_t size)
{
    const std::optional<std::uint64_t> ns = Integer(object, kLastWriteNsKey);
    const std::optional<std::uint64_t> inode = Integer(object, kInodeKey);
    if (!ns || !inode)
        return std::nullopt;
    FileStamp stamp{size, std::int64_t(*ns), *inode, true, std::nullopt};
    // A value beyond 32 bits is dropped, not truncated; the stamp stays usable without it.
    if (const std::optional<std::uint64_t> crc = Integer(object, kCrc32Key); crc && *crc <= 0xFFFFFFFFu)
        stamp.crc32 = std::uint32_t(*crc);
    return stamp;
}

Json::Value FileStamp::ToJson() const
{
    Json::Object object;
    object.emplace_back(kSizeKey, size);
    AddExactMembers(object);
    return Json::Value(object);
}

std::optional<FileStamp> FileStamp::FromJson(const Json::Value& value)
{
    if (!value.is_object())
        return std::nullopt;
    const std::optional<std::uint64_t> size = Integer(Json::GetObject(value), kSizeKey);
    return size ? ReadExactMembers(Json::GetObject(value), *size) : std::nullopt;
}

} // namespace QorErrorReporting
