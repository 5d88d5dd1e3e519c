#pragma once
// File-system facades for the annotation reader's tests. MemoryDumpFilesystem serves
// one dump from memory, with a size that may be far larger than the bytes it holds
// (the rest reads as zeros), so that a multi-gigabyte dump costs nothing to make.
// Both facades count what was read, to show that no dump is read whole.

#include "Filesystem.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qortest {

struct ReadCounts {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;

    void Add(std::uint64_t n)
    {
        ++calls;
        bytes += n;
        largest = std::max(largest, n);
    }
};

// The real facade, counting ReadFile.
class CountingFilesystem : public QorErrorReporting::Filesystem {
public:
    ReadCounts reads;

    std::vector<char> ReadFile(const TPath& path, std::uint64_t length, std::uint64_t offset) override
    {
        std::vector<char> bytes = Filesystem::ReadFile(path, length, offset);
        reads.Add(bytes.empty() ? 0 : bytes.size() - 1);
        return bytes;
    }
};

class MemoryDumpFilesystem : public QorErrorReporting::Filesystem {
public:
    // The dump's first bytes; the file is `size` bytes long (at least the bytes held).
    std::string head;
    std::uint64_t size = 0;
    // Further bytes at their offsets (within `size`); every other byte is zero.
    std::vector<std::pair<std::uint64_t, std::string>> pieces;
    // Faults: ReadFile reports a read error (an empty vector), FileSize throws.
    bool readFails = false;
    bool sizeThrows = false;
    ReadCounts reads;

    void Set(std::string bytes, std::uint64_t virtualSize = 0)
    {
        head = std::move(bytes);
        size = std::max<std::uint64_t>(virtualSize, head.size());
        pieces.clear();
    }

    std::uint64_t FileSize(const TPath& path) override
    {
        if (sizeThrows)
            throw TPath::Exception(u"TFilesystem: '" + path.NativeString() + u"' does not exist.");
        return size;
    }

    std::vector<char> ReadFile(const TPath&, std::uint64_t length, std::uint64_t offset) override
    {
        if (readFails)
            return {};
        const std::uint64_t n = offset >= size ? 0 : std::min(length, size - offset);
        reads.Add(n);
        std::vector<char> bytes(n + 1, '\0');
        Copy(head, 0, offset, n, bytes);
        for (const auto& [at, piece] : pieces)
            Copy(piece, at, offset, n, bytes);
        return bytes;
    }

private:
    // The part of `piece` (lying at `at`) that falls in [offset, offset + n), into `out`.
    static void Copy(const std::string& piece, std::uint64_t at, std::uint64_t offset, std::uint64_t n,
                     std::vector<char>& out)
    {
        const std::uint64_t from = std::max(at, offset);
        const std::uint64_t to = std::min(at + piece.size(), offset + n);
        if (from < to)
            std::memcpy(out.data() + (from - offset), piece.data() + (from - at), to - from);
    }
};

} // namespace qortest
