#pragma once
// The memory mappings of this process, read from /proc/self/maps into fixed storage so
// that a signal handler can read them: no allocation, no locks. Also groups the mappings
// into loaded modules (one per mapped file with executable code).

#include <cstddef>
#include <cstdint>

class ProcessMaps {
public:
    static constexpr std::size_t kMaxMappings = 16384;
    static constexpr std::size_t kNameStorage = 512 * 1024;

    struct Mapping {
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t offset;
        std::uint64_t inode;
        std::uint32_t device;
        std::uint32_t nameOffset; // into the name storage; kNoName when unnamed
        std::uint16_t nameLength;
        bool readable;
        bool writable;
        bool executable;
    };
    static constexpr std::uint32_t kNoName = 0xFFFFFFFF;

    struct Module {
        std::uint64_t start;
        std::uint64_t end;
        std::size_t firstMapping; // the mapping at file offset 0
        std::size_t lastMapping;
    };

    // Reads /proc/self/maps; false when it cannot be opened. Mappings beyond the
    // capacity are dropped.
    bool Read();
    // Parses maps text given in pieces (lines may span pieces); for Read and tests.
    void Clear();
    void Feed(const char* data, std::size_t size);
    void Finish();

    std::size_t Count() const { return m_count; }
    const Mapping& At(std::size_t i) const { return m_mappings[i]; }
    // The mapping's name (path, "[stack]", ...) and its length; empty when unnamed.
    const char* Name(const Mapping& mapping, std::size_t& length) const;
    // The mapping that holds `address`, or nullptr.
    const Mapping* Find(std::uint64_t address) const;
    // The mapping that holds `address`, else the first one above it, or nullptr.
    const Mapping* FindAtOrAbove(std::uint64_t address) const;
    // True when [address, address + size) lies in one readable mapping.
    bool IsReadable(std::uint64_t address, std::size_t size) const;

    // Walks the loaded modules in address order: a module starts at a mapping of a file
    // (absolute path) at offset 0 and takes the following mappings of the same file; only
    // files with an executable mapping count. `cursor` starts at 0; false at the end.
    bool NextModule(std::size_t& cursor, Module& module) const;

private:
    void ParseLine(const char* line, std::size_t length);

    Mapping m_mappings[kMaxMappings];
    std::size_t m_count = 0;
    char m_names[kNameStorage];
    std::size_t m_namesUsed = 0;
    char m_line[8192];
    std::size_t m_lineUsed = 0;
    bool m_lineOverflow = false;
};
