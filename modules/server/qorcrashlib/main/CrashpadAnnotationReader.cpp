#include "CrashpadAnnotationReader.h"

#include "Filesystem.h"
#include "Logger.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

namespace QorErrorReporting {

namespace {

constexpr std::uint32_t kMinidumpSignature = 0x504D444D; // "MDMP"
constexpr std::uint32_t kCrashpadInfoStreamType = 0x43500001;
constexpr std::uint32_t kMaxStreams = 4096;
constexpr std::uint32_t kMaxDictionaryEntries = 4096;
constexpr std::uint64_t kMaxStringBytes = 0x400000;
constexpr std::uint64_t kDirectoryEntryBytes = 12;
constexpr std::uint64_t kAnnotationsRvaOffset = 40;

// Reads are served from one cached window; anything larger goes straight to the file.
constexpr std::uint64_t kWindowBytes = 64 * 1024;
constexpr std::uint64_t kWindowAlignment = 4096;
constexpr std::uint64_t kLargestWindowedRead = kWindowBytes - kWindowAlignment;

// The dump as the bounds rule sees it: the file's bytes followed by one zero byte,
// L = size + 1 bytes in all. Only what is asked for is read, through the facade.
class DumpView {
public:
    DumpView(const TPath& path, std::uint64_t fileSize) : m_path(path), m_fileSize(fileSize) {}

    std::uint64_t Length() const { return m_fileSize + 1; }

    // A 32-bit little-endian field at `offset` is readable when offset <= L and L - offset >= 4.
    std::optional<std::uint32_t> ReadUInt32(std::uint64_t offset)
    {
        const std::uint64_t length = Length();
        if (offset > length || length - offset < 4)
            return std::nullopt;
        unsigned char bytes[4];
        Read(offset, 4, reinterpret_cast<char*>(bytes));
        return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
               std::uint32_t(bytes[3]) << 24;
    }

    // The byte length of the string at `rva` when the string is readable: its length
    // field readable, the length at most 4 MiB and every byte within L.
    std::optional<std::uint64_t> StringLength(std::uint64_t rva)
    {
        const std::optional<std::uint32_t> length = ReadUInt32(rva);
        if (!length || *length > kMaxStringBytes)
            return std::nullopt;
        if (Length() - (rva + 4) < *length) // rva + 4 <= L holds once the length field was readable
            return std::nullopt;
        return *length;
    }

    // The bytes of a string whose StringLength was given.
    std::vector<char> StringBytes(std::uint64_t rva, std::uint64_t length)
    {
        std::vector<char> bytes(length);
        Read(rva + 4, length, bytes.data());
        return bytes;
    }

private:
    // Copies `count` bytes from `offset` (both within L); bytes past the file read as zero.
    void Read(std::uint64_t offset, std::uint64_t count, char* out)
    {
        if (count == 0)
            return;
        if (count <= kLargestWindowedRead) {
            if (offset < m_windowStart || offset + count > m_windowStart + kWindowBytes || !m_windowLoaded)
                LoadWindow(offset - offset % kWindowAlignment);
            CopyFrom(m_window, m_windowStart, offset, count, out);
            return;
        }
        const std::vector<char> direct = ReadFromFile(offset, count);
        CopyFrom(direct, offset, offset, count, out);
    }

    void LoadWindow(std::uint64_t start)
    {
        m_window = ReadFromFile(start, kWindowBytes);
        m_windowStart = start;
        m_windowLoaded = true;
    }

    // The file's bytes in [offset, offset + count) that exist; throws when the file
    // cannot be read or holds fewer bytes than it did when it was sized.
    std::vector<char> ReadFromFile(std::uint64_t offset, std::uint64_t count)
    {
        const std::uint64_t expected = offset >= m_fileSize ? 0 : std::min(count, m_fileSize - offset);
        if (expected == 0)
            return {};
        std::vector<char> bytes = Filesystem::GetInstance()->ReadFile(m_path, expected, offset);
        if (bytes.size() < expected + 1)
            throw QorvaneException(TFormat(u"Could not read %1 bytes at offset %2 of the dump.", expected, offset));
        bytes.pop_back(); // the facade's closing zero byte
        return bytes;
    }

    static void CopyFrom(const std::vector<char>& source, std::uint64_t sourceStart, std::uint64_t offset,
                         std::uint64_t count, char* out)
    {
        const std::uint64_t sourceEnd = sourceStart + source.size();
        const std::uint64_t available = offset < sourceEnd ? std::min(count, sourceEnd - offset) : 0;
        if (available > 0)
            std::memcpy(out, source.data() + (offset - sourceStart), available);
        std::memset(out + available, 0, count - available);
    }

    TPath m_path;
    std::uint64_t m_fileSize;
    std::vector<char> m_window;
    std::uint64_t m_windowStart = 0;
    bool m_windowLoaded = false;
};

// Whether the string at `rva` (its length readable) holds `key`. Compared as text
// decoded from UTF-8; when the requested key has no replacement character that is
// the same as comparing bytes, so keys of another byte length are never read.
bool KeyEquals(DumpView& dump, std::uint64_t rva, std::uint64_t length, const TString& key,
               const std::string& keyUtf8, bool byteCompare)
{
    if (byteCompare && length != keyUtf8.size())
        return false;
    const std::vector<char> bytes = dump.StringBytes(rva, length);
    if (byteCompare)
        return std::equal(bytes.begin(), bytes.end(), keyUtf8.begin());
    return TString::fromUtf8(bytes.data(), qsizetype(bytes.size())) == key;
}

std::optional<TString> ReadUtf8String(DumpView& dump, std::uint64_t rva)
{
    const std::optional<std::uint64_t> length = dump.StringLength(rva);
    if (!length)
        return std::nullopt;
    const std::vector<char> bytes = dump.StringBytes(rva, *length);
    return TString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

std::optional<TString> ReadAnnotation(const TPath& dumpPath, const TString& key)
{
    const std::uint64_t fileSize = Filesystem::GetInstance()->FileSize(dumpPath);
    if (fileSize == 0)
        return std::nullopt;
    DumpView dump(dumpPath, fileSize);

    if (dump.Length() < 4 || dump.ReadUInt32(0) != kMinidumpSignature)
        return std::nullopt;
    const std::optional<std::uint32_t> streamCount = dump.ReadUInt32(8);
    const std::optional<std::uint32_t> directoryRva = dump.ReadUInt32(12);
    if (!streamCount || !directoryRva || *streamCount == 0 || *streamCount > kMaxStreams)
        return std::nullopt;

    std::optional<std::uint64_t> infoRva; // 64 bits, so that the offsets summed from it never wrap
    for (std::uint64_t i = 0; i < *streamCount && !infoRva; ++i) {
        const std::uint64_t entry = *directoryRva + kDirectoryEntryBytes * i;
        const std::optional<std::uint32_t> streamType = dump.ReadUInt32(entry);
        const std::optional<std::uint32_t> streamRva = dump.ReadUInt32(entry + 8);
        if (!streamType || !streamRva)
            return std::nullopt;
        if (*streamType == kCrashpadInfoStreamType)
            infoRva = *streamRva;
    }
    if (!infoRva)
        return std::nullopt;

    const std::optional<std::uint32_t> version = dump.ReadUInt32(*infoRva);
    if (!version)
        return std::nullopt;
    if (*version == 0) {
        Logger::Log(TLog::Warn, TFormat(u"Unsupported MinidumpCrashpadInfo version '%1' encountered while reading crash "
                                        u"annotations from '%2'; skipping annotation extraction.",
                                        *version, dumpPath.NativeString()));
        return std::nullopt;
    }
    const std::optional<std::uint32_t> annotationsRva = dump.ReadUInt32(*infoRva + kAnnotationsRvaOffset);
    if (!annotationsRva || *annotationsRva == 0)
        return std::nullopt;
    const std::uint64_t dictionaryRva = *annotationsRva; // offsets past it are summed in 64 bits
    const std::optional<std::uint32_t> entryCount = dump.ReadUInt32(dictionaryRva);
    if (!entryCount || *entryCount == 0 || *entryCount > kMaxDictionaryEntries)
        return std::nullopt;

    const std::string keyUtf8 = key.toStdString();
    const bool byteCompare = !key.contains(QChar::ReplacementCharacter);
    for (std::uint64_t j = 0; j < *entryCount; ++j) {
        const std::optional<std::uint32_t> keyRva = dump.ReadUInt32(dictionaryRva + 4 + 8 * j);
        const std::optional<std::uint32_t> valueRva = dump.ReadUInt32(dictionaryRva + 8 + 8 * j);
        if (!keyRva || !valueRva)
            return std::nullopt;
        const std::optional<std::uint64_t> keyLength = dump.StringLength(*keyRva);
        if (!keyLength)
            return std::nullopt;
        if (KeyEquals(dump, *keyRva, *keyLength, key, keyUtf8, byteCompare))
            return ReadUtf8String(dump, *valueRva);
    }
    return std::nullopt;
}

} // namespace

std::optional<TString> ReadCrashpadSimpleAnnotation(const TPath& dumpPath, const TString& key)
{
    try {
        return ReadAnnotation(dumpPath, key);
    } catch (const QorvaneException& e) {
        Logger::Log(TLog::Warn, TFormat(u"Error occurred while reading Crashpad annotations from minidump '%1': %2",
                                        dumpPath.NativeString(), e.CollateMessagesForLog()));
    } catch (const std::exception& e) {
        Logger::Log(TLog::Warn, TFormat(u"Error occurred while reading Crashpad annotations from minidump '%1': %2",
                                        dumpPath.NativeString(), TString::fromUtf8(e.what())));
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace QorErrorReporting
