/*
 * Turns the kernel's text list of mappings into fixed arrays and answers address and module
 * queries from them. Read clears the object, feeds it the file in chunks and finishes; Feed
 * gathers characters into m_line and hands each ended line to ParseLine, which appends one mapping
 * and copies its name into the shared name storage. The lookups need the mappings in ascending
 * order without overlap, which is how the kernel lists them; ParseLine stores them as they come
 * and does not sort.
 */
#include "qorcore/ProcessMaps.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a number in `base` (10 or 16) at p; false when there is no digit.
bool ParseNumber(const char*& p, const char* end, unsigned base, std::uint64_t& value)
{
    value = 0;
    const char* begin = p;
    for (; p < end; ++p) {
        int d = HexDigit(*p);
        // A digit too big for the base ends the number like any other character: in base 10, "1a"
        // gives 1 and leaves p at the 'a'.
        if (d < 0 || unsigned(d) >= base)
            break;
        value = value * base + unsigned(d);
    }
    return p != begin;
}

// Steps past `c` when it is the next character; on a mismatch p stays put and the caller's chain
// of checks stops there.
bool Expect(const char*& p, const char* end, char c)
{
    if (p >= end || *p != c)
        return false;
    ++p;
    return true;
}

void SkipSpaces(const char*& p, const char* end)
{
    while (p < end && *p == ' ')
        ++p;
}

} // namespace

bool ProcessMaps::Read()
{
    Clear();
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        // A signal that interrupts the read must not cut the list short, so the read is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        Feed(chunk, std::size_t(n));
    }
    close(fd);
    Finish();
    return true;
}

void ProcessMaps::Clear()
{
    m_count = 0;
    m_namesUsed = 0;
    m_lineUsed = 0;
    m_lineOverflow = false;
}

void ProcessMaps::Feed(const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (c == '\n') {
            ParseLine(m_line, m_lineUsed);
            m_lineUsed = 0;
            m_lineOverflow = false;
        } else if (m_lineUsed < sizeof m_line) {
            m_line[m_lineUsed++] = c;
        } else {
            m_lineOverflow = true; // the name is cut; the numbers at the front are kept
        }
    }
}

void ProcessMaps::Finish()
{
    // The text may end without a newline; the line gathered so far is then still waiting in
    // m_line.
    if (m_lineUsed)
        ParseLine(m_line, m_lineUsed);
    m_lineUsed = 0;
}

void ProcessMaps::ParseLine(const char* line, std::size_t length)
{
    if (m_count >= kMaxMappings)
        return;
    const char* p = line;
    const char* end = line + length;
    Mapping m{};
    std::uint64_t major = 0, minor = 0;
    // The last check makes sure that the four permission characters and the space after them are
    // there before p[0] to p[2] are read.
    if (!ParseNumber(p, end, 16, m.start) || !Expect(p, end, '-') || !ParseNumber(p, end, 16, m.end)
        || !Expect(p, end, ' ') || end - p < 5)
        return;
    m.readable = p[0] == 'r';
    m.writable = p[1] == 'w';
    m.executable = p[2] == 'x';
    p += 4;
    if (!Expect(p, end, ' ') || !ParseNumber(p, end, 16, m.offset) || !Expect(p, end, ' ')
        || !ParseNumber(p, end, 16, major) || !Expect(p, end, ':') || !ParseNumber(p, end, 16, minor)
        || !Expect(p, end, ' ') || !ParseNumber(p, end, 10, m.inode))
        return;
    if (m.end <= m.start)
        return;
    // Packs the device into one number for comparing: "08:01" gives (8 << 20) | 1 = 0x800001.
    m.device = std::uint32_t((major << 20) | (minor & 0xFFFFF));
    SkipSpaces(p, end);
    m.nameOffset = kNoName;
    std::size_t nameLength = std::size_t(end - p);
    if (nameLength > 0xFFFF)
        nameLength = 0xFFFF;
    // A name that no longer fits the storage is left out whole, and the mapping is kept as
    // unnamed, so address lookups still find it.
    if (nameLength && m_namesUsed + nameLength <= kNameStorage) {
        for (std::size_t i = 0; i < nameLength; ++i)
            m_names[m_namesUsed + i] = p[i];
        m.nameOffset = std::uint32_t(m_namesUsed);
        m.nameLength = std::uint16_t(nameLength);
        m_namesUsed += nameLength;
    }
    m_mappings[m_count++] = m;
}

const char* ProcessMaps::Name(const Mapping& mapping, std::size_t& length) const
{
    if (mapping.nameOffset == kNoName) {
        length = 0;
        return "";
    }
    length = mapping.nameLength;
    return m_names + mapping.nameOffset;
}

// Binary search for the first mapping whose end lies above the address. The end is exclusive: with
// mappings 0x1000-0x2000 and 0x3000-0x4000, address 0x2000 passes over the first and yields the
// second.
const ProcessMaps::Mapping* ProcessMaps::FindAtOrAbove(std::uint64_t address) const
{
    std::size_t lo = 0, hi = m_count;
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (m_mappings[mid].end <= address)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < m_count ? &m_mappings[lo] : nullptr;
}

const ProcessMaps::Mapping* ProcessMaps::Find(std::uint64_t address) const
{
    const Mapping* m = FindAtOrAbove(address);
    return m && m->start <= address ? m : nullptr;
}

bool ProcessMaps::IsReadable(std::uint64_t address, std::size_t size) const
{
    const Mapping* m = Find(address);
    // Compares with the bytes left in the mapping instead of computing address + size, which could
    // wrap around for a huge size.
    return m && m->readable && size <= m->end - address;
}

bool ProcessMaps::NextModule(std::size_t& cursor, Module& module) const
{
    while (cursor < m_count) {
        const Mapping& first = m_mappings[cursor];
        std::size_t firstLength = 0;
        const char* firstName = Name(first, firstLength);
        // The cursor moves on before any test, so a mapping that starts no module is passed once
        // and the loop must end.
        std::size_t index = cursor++;
        if (first.offset != 0 || firstLength == 0 || firstName[0] != '/')
            continue;
        bool executable = first.executable;
        std::size_t last = index;
        while (cursor < m_count) {
            const Mapping& next = m_mappings[cursor];
            std::size_t nextLength = 0;
            const char* nextName = Name(next, nextLength);
            // A mapping at offset 0 ends the run even for the same file, because it starts a
            // module of its own. The cursor stays on the mapping that ended the run, so the outer
            // loop looks at it next.
            bool sameFile = next.inode == first.inode && next.device == first.device && next.offset != 0
                            && nextLength == firstLength;
            for (std::size_t i = 0; sameFile && i < nextLength; ++i)
                sameFile = nextName[i] == firstName[i];
            if (!sameFile)
                break;
            executable = executable || next.executable;
            last = cursor++;
        }
        if (!executable)
            continue;
        module.start = first.start;
        module.end = m_mappings[last].end;
        module.firstMapping = index;
        module.lastMapping = last;
        return true;
    }
    return false;
}
