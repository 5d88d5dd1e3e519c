/*
 * Turns the state of the running process into a minidump, written front to back through one file
 * descriptor. CollectSystemFacts runs beforehand, since Write only copies what it stored. Write
 * reserves zeros for the header and directory, appends data ahead of the records that point to it,
 * and fills in the front with pwrite at the end. Append gathers small pieces in m_buffer while
 * AppendMemory flushes it and writes directly; both advance m_position, from which the RVAs come.
 * A write failure sets m_failed until the next Write, so single steps can go unchecked and the
 * final Flush reports it.
 */
#include "qorcore/MinidumpWriter.h"

#include "qorcore/SignalSafe.h"

#include <cerrno>
#include <cpuid.h>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Parses the leading "major.minor.patch" of a kernel release text.
void ParseRelease(const char* release, std::uint32_t (&parts)[3])
{
    const char* p = release;
    for (auto& part : parts) {
        part = 0;
        while (*p >= '0' && *p <= '9')
            part = part * 10 + std::uint32_t(*p++ - '0');
        // In "6.8.0-45-generic" the dots lead from 6 to 8 to 0, and the loop ends with the third
        // part, so the suffix is not read.
        if (*p != '.')
            break;
        ++p;
    }
}

// Decodes UTF-8 into UTF-16; malformed bytes become U+FFFD. Returns the units written.
std::size_t Utf8ToUtf16(const char* in, std::size_t length, char16_t* out, std::size_t capacity)
{
    std::size_t n = 0;
    auto put = [&](char32_t c) {
        // Code points above the 16-bit range take two units: U+1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00. A pair that does not fit whole is dropped, so no half pair is
        // written.
        if (c >= 0x10000) {
            if (n + 2 > capacity)
                return;
            c -= 0x10000;
            out[n++] = char16_t(0xD800 + (c >> 10));
            out[n++] = char16_t(0xDC00 + (c & 0x3FF));
        } else if (n < capacity) {
            out[n++] = char16_t(c);
        }
    };
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    for (std::size_t i = 0; i < length;) {
        const unsigned char b = s[i];
        std::size_t extra = 0;
        char32_t c = 0;
        if (b < 0x80) {
            put(b);
            ++i;
            continue;
        }
        if ((b & 0xE0) == 0xC0) {
            extra = 1;
            c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            c = b & 0x07;
        }
        // A sequence cut off by the end of the text is malformed. This test also keeps the loop
        // below from reading past `length`.
        bool valid = extra != 0 && i + extra < length;
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        // The smallest value that needs this many bytes. It rejects overlong forms: C0 80 decodes
        // to 0, which is below 0x80.
        const char32_t minimum = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
        if (!valid || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            put(0xFFFD);
            // Only the lead byte is skipped, so the bytes after it are decoded again: E2 82 41
            // gives U+FFFD, U+FFFD and then "A".
            ++i;
            continue;
        }
        put(c);
        i += extra + 1;
    }
    return n;
}

} // namespace

void MinidumpWriter::CollectSystemFacts()
{
    Minidump::SystemInfo& info = m_systemInfo;
    info = {};
    info.processorArchitecture = Minidump::kProcessorArchitectureAmd64;
    long processors = sysconf(_SC_NPROCESSORS_CONF);
    // The field has 8 bits, so larger counts are held at 255; a failed query (-1) counts as one
    // processor.
    info.numberOfProcessors = std::uint8_t(processors < 1 ? 1 : processors > 255 ? 255 : processors);
    info.platformId = Minidump::kPlatformLinux;

    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // CPUID leaf 0 spreads the vendor text over EBX, EDX and ECX in that order, not in
        // register order.
        info.vendorId[0] = ebx;
        info.vendorId[1] = edx;
        info.vendorId[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        unsigned family = (eax >> 8) & 0xF;
        unsigned model = (eax >> 4) & 0xF;
        // The extended family counts only when the base family is 0xF, and the extended model only
        // for family 6 or from 0xF up. For example, eax 0x906EA gives family 6, model 0x9E and
        // stepping 0xA, so the revision becomes 0x9E0A.
        if (family == 0xF)
            family += (eax >> 20) & 0xFF;
        if (family == 0x6 || family >= 0xF)
            model += ((eax >> 16) & 0xF) << 4;
        info.processorLevel = std::uint16_t(family);
        info.processorRevision = std::uint16_t((model << 8) | (eax & 0xF));
        info.versionInformation = eax;
        info.featureInformation = edx;
    }

    SignalSafe::Text description(m_osDescription, sizeof m_osDescription);
    utsname names{};
    if (uname(&names) == 0) {
        std::uint32_t version[3];
        ParseRelease(names.release, version);
        info.majorVersion = version[0];
        info.minorVersion = version[1];
        info.buildNumber = version[2];
        description.Append(names.sysname).Append(" ").Append(names.release).Append(" ").Append(names.version)
            .Append(" ").Append(names.machine);
    }
}

// Empties the buffer even when the write fails, and returns false for any earlier failure too, so
// a caller learns of the state of the whole dump and not just of this write.
bool MinidumpWriter::Flush()
{
    if (m_buffered && !m_failed && !SignalSafe::WriteAll(m_fd, m_buffer, m_buffered))
        m_failed = true;
    m_buffered = 0;
    return !m_failed;
}

bool MinidumpWriter::Append(const void* data, std::size_t size, std::uint32_t& rva)
{
    // The position counts bytes still in the buffer as well, so the RVA is final before the data
    // reaches the file.
    rva = std::uint32_t(m_position);
    if (m_position + size > 0xFFFFFFFFull)
        m_failed = true; // beyond what a 32-bit RVA reaches
    if (m_failed)
        return false;
    const char* p = static_cast<const char*>(data);
    while (size) {
        // A full buffer is written only when more bytes arrive; the last part stays buffered until
        // AppendMemory or the end of Write flushes it.
        if (m_buffered == sizeof m_buffer && !Flush())
            return false;
        std::size_t n = sizeof m_buffer - m_buffered;
        if (n > size)
            n = size;
        std::memcpy(m_buffer + m_buffered, p, n);
        m_buffered += n;
        m_position += n;
        p += n;
        size -= n;
    }
    return true;
}

bool MinidumpWriter::AppendMemory(std::uint64_t address, std::size_t size, std::uint32_t& rva)
{
    rva = std::uint32_t(m_position);
    if (m_position + size > 0xFFFFFFFFull)
        m_failed = true;
    // The copy below bypasses the buffer, so the pending bytes must go first or the file order
    // would no longer match the RVAs. It also leaves m_buffer free to serve as the source of
    // zeros.
    if (!Flush())
        return false;
    while (size) {
        std::size_t chunk = size < sizeof m_buffer ? size : sizeof m_buffer;
        // The raw system call: the kernel copies the memory, and no library wrapper (a
        // sanitizer's, for one) inspects memory that is not ours to judge, like stack redzones.
        ssize_t n = syscall(SYS_write, m_fd, reinterpret_cast<const void*>(address), chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EFAULT) {
            // The page went away since the mappings were read: keep the layout with zeros.
            std::memset(m_buffer, 0, chunk);
            if (!SignalSafe::WriteAll(m_fd, m_buffer, chunk)) {
                m_failed = true;
                return false;
            }
            n = ssize_t(chunk);
        } else if (n <= 0) {
            m_failed = true;
            return false;
        }
        address += std::uint64_t(n);
        m_position += std::uint64_t(n);
        size -= std::size_t(n);
    }
    return true;
}

// Writes the byte count, the UTF-16 text and a zero unit, with `rva` at the count. "abc" has a
// count of 6 and is followed by 8 bytes. Text beyond 4095 units is cut.
bool MinidumpWriter::AppendString(const char* utf8, std::size_t length, std::uint32_t& rva)
{
    // Room for the terminating zero that the format puts after the counted text.
    std::size_t units = Utf8ToUtf16(utf8, length, m_utf16, sizeof m_utf16 / sizeof m_utf16[0] - 1);
    m_utf16[units] = 0;
    std::uint32_t bytes = std::uint32_t(units * sizeof(char16_t));
    std::uint32_t ignored = 0;
    return Append(&bytes, sizeof bytes, rva) && Append(m_utf16, bytes + sizeof(char16_t), ignored);
}

// Picks the part of the stack to copy: from just below the stack pointer up to the end of its
// mapping, or up to kMaxStackBytes. False means that there is no readable stack to copy.
bool MinidumpWriter::StackRange(const ProcessMaps& maps, std::uint64_t stackPointer, std::uint64_t& start,
                                std::size_t& size) const
{
    // Leaf functions may keep data in the 128 bytes below the stack pointer.
    constexpr std::uint64_t kRedZone = 128;
    // After a stack overflow the stack pointer may lie in the guard gap below the stack.
    constexpr std::uint64_t kGuardGap = 2 * 1024 * 1024;
    const ProcessMaps::Mapping* m = maps.FindAtOrAbove(stackPointer);
    if (!m || !m->readable)
        return false;
    std::uint64_t low = stackPointer > kRedZone ? stackPointer - kRedZone : 0;
    // The pointer is below the nearest mapping. Within the guard gap that mapping is taken as the
    // overflowed stack and copied from its start; further away it is taken as unrelated.
    if (m->start > stackPointer) {
        if (m->start - stackPointer > kGuardGap)
            return false;
        low = m->start;
    } else if (low < m->start) {
        low = m->start;
    }
    std::uint64_t high = m->end;
    if (high - low > kMaxStackBytes)
        high = low + kMaxStackBytes;
    start = low;
    size = std::size_t(high - low);
    return size > 0;
}

// Lists bytes that are already in the file. A refused range stays in the file, and a thread entry
// that points to it remains valid; Write therefore ignores the result.
bool MinidumpWriter::AddMemory(std::uint64_t start, std::uint32_t size, std::uint32_t rva)
{
    if (!size || m_memoryCount >= sizeof m_memory / sizeof m_memory[0])
        return false;
    for (std::size_t i = 0; i < m_memoryCount; ++i) {
        std::uint64_t otherStart = m_memory[i].startOfMemoryRange;
        std::uint64_t otherEnd = otherStart + m_memory[i].memory.dataSize;
        // Ranges are half-open, so neighbours that only touch are both kept, while a duplicate or
        // partial overlap is refused.
        if (start < otherEnd && otherStart < start + size)
            return false;
    }
    m_memory[m_memoryCount++] = Minidump::MemoryDescriptor{start, {size, rva}};
    return true;
}

// Finds the GNU build id in the module's ELF notes and appends it as a CodeView record. This reads
// the module's memory directly, unlike AppendMemory, so the mappings are asked before the headers
// and each note segment are touched.
bool MinidumpWriter::WriteBuildId(const ProcessMaps& maps, const ProcessMaps::Module& module, std::uint32_t& rva,
                                  std::uint32_t& size)
{
    rva = 0;
    size = 0;
    const std::uint64_t base = module.start;
    if (!maps.IsReadable(base, sizeof(Elf64_Ehdr)))
        return false;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64
        || header->e_phentsize != sizeof(Elf64_Phdr))
        return false;
    const std::uint64_t tableAddress = base + header->e_phoff;
    const std::size_t tableSize = std::size_t(header->e_phnum) * sizeof(Elf64_Phdr);
    if (!maps.IsReadable(tableAddress, tableSize))
        return false;
    const auto* segments = reinterpret_cast<const Elf64_Phdr*>(tableAddress);

    // The load bias: where the segment at file offset 0 was placed against its address.
    std::uint64_t bias = base;
    for (std::size_t i = 0; i < header->e_phnum; ++i) {
        if (segments[i].p_type == PT_LOAD && segments[i].p_offset == 0) {
            // A library linked at address 0 gets its base as bias; a program linked at 0x400000
            // and loaded there gets 0. Adding p_vaddr then gives the address in memory in both
            // cases.
            bias = base - segments[i].p_vaddr;
            break;
        }
    }
    for (std::size_t i = 0; i < header->e_phnum; ++i) {
        if (segments[i].p_type != PT_NOTE)
            continue;
        std::uint64_t at = bias + segments[i].p_vaddr;
        const std::uint64_t end = at + segments[i].p_memsz;
        if (at < module.start || end > module.end || !maps.IsReadable(at, segments[i].p_memsz))
            continue;
        while (at + sizeof(Elf64_Nhdr) <= end) {
            const auto* note = reinterpret_cast<const Elf64_Nhdr*>(at);
            const std::uint64_t name = at + sizeof(Elf64_Nhdr);
            // Name and descriptor are each padded to 4 bytes. A "GNU" note with a 20-byte id takes
            // 12 + 4 + 20 = 36 bytes.
            const std::uint64_t desc = name + ((note->n_namesz + 3) & ~3u);
            const std::uint64_t next = desc + ((note->n_descsz + 3) & ~3u);
            // A note that claims to run past its segment ends the walk here; later note segments
            // are still tried.
            if (next > end)
                break;
            // The name size of 4 includes the terminating zero of "GNU".
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4
                && std::memcmp(reinterpret_cast<const void*>(name), "GNU", 4) == 0 && note->n_descsz > 0
                && note->n_descsz <= 64) {
                const std::uint32_t signature = Minidump::kCodeViewElfSignature;
                std::uint32_t ignored = 0;
                // The two pieces lie back to back and form one record, so only the first RVA is
                // needed. A 20-byte id gives a record of 24 bytes.
                if (!Append(&signature, sizeof signature, rva)
                    || !Append(reinterpret_cast<const void*>(desc), note->n_descsz, ignored))
                    return false;
                size = std::uint32_t(sizeof signature + note->n_descsz);
                return true;
            }
            at = next;
        }
    }
    return false;
}

bool MinidumpWriter::Write(int fd, const Exception& exception, const ProcessMaps& maps, const ThreadCapture& threads)
{
    // Clears what an earlier dump left behind; the system facts are kept.
    m_fd = fd;
    m_position = 0;
    m_buffered = 0;
    m_failed = false;
    m_memoryCount = 0;

    constexpr std::size_t kStreams = 6;
    Minidump::Directory directory[kStreams] = {};
    std::size_t streams = 0;
    std::uint32_t rva = 0;
    // Holds the place of the front part, whose contents are known only at the end. A dump that
    // breaks off midway keeps zeros where the signature belongs.
    const char zeros[sizeof(Minidump::Header) + sizeof directory] = {};
    Append(zeros, sizeof zeros, rva); // header and directory, written last

    // SystemInfo, with the kernel's description as its CSD text.
    std::uint32_t csdRva = 0;
    AppendString(m_osDescription, SignalSafe::StringLength(m_osDescription), csdRva);
    Minidump::SystemInfo systemInfo = m_systemInfo;
    systemInfo.csdVersionRva = csdRva;
    Append(&systemInfo, sizeof systemInfo, rva);
    directory[streams++] = {Minidump::SystemInfoStream, {sizeof systemInfo, rva}};

    Minidump::MiscInfo misc{sizeof(Minidump::MiscInfo), Minidump::kMiscInfoProcessId, std::uint32_t(getpid()), 0, 0, 0};
    Append(&misc, sizeof misc, rva);
    directory[streams++] = {Minidump::MiscInfoStream, {sizeof misc, rva}};

    // The crashing thread's context, for its thread entry and the Exception stream.
    ThreadCapture::ConvertContext(*exception.context, m_context);
    std::uint32_t exceptionContextRva = 0;
    Append(&m_context, sizeof m_context, exceptionContextRva);

    // Threads: registers, then the stack snapshot.
    std::size_t threadCount = 0;
    bool exceptionThreadListed = false;
    auto addThread = [&](pid_t tid, const Minidump::ContextAmd64* context, std::uint32_t contextRva) {
        Minidump::Thread entry{};
        entry.threadId = std::uint32_t(tid);
        // Zero can stand for "not written yet" because the header occupies RVA 0, so no context
        // can be there.
        if (contextRva) {
            entry.threadContext = {sizeof(Minidump::ContextAmd64), contextRva};
        } else {
            std::uint32_t at = 0;
            Append(context, sizeof *context, at);
            entry.threadContext = {sizeof(Minidump::ContextAmd64), at};
        }
        std::uint64_t start = 0;
        std::size_t size = 0;
        // Without the control registers rsp means nothing, so no stack is looked up for it.
        const bool hasRegisters = (context->contextFlags & Minidump::kContextControl) == Minidump::kContextControl;
        if (hasRegisters && StackRange(maps, context->rsp, start, size)) {
            std::uint32_t at = 0;
            if (AppendMemory(start, size, at)) {
                entry.stack = {start, {std::uint32_t(size), at}};
                // The same bytes serve both the thread entry and MemoryList, without a second
                // copy.
                AddMemory(start, std::uint32_t(size), at);
            }
        }
        m_threads[threadCount++] = entry;
    };
    for (std::size_t i = 0; i < threads.Count() && threadCount < ThreadCapture::kMaxThreads; ++i) {
        const ThreadCapture::Slot& slot = threads.At(i);
        // State is loaded first, with acquire, so that the reads of the tid and context cannot
        // move ahead of it. The one value decides the whole entry, even if the slot changes
        // meanwhile.
        const int state = slot.state.load(std::memory_order_acquire);
        const pid_t tid = slot.tid.load(std::memory_order_relaxed);
        if (state == ThreadCapture::Gone)
            continue;
        // The crashing thread is described by the context of its signal, whatever its slot holds.
        if (tid == exception.threadId) {
            exceptionThreadListed = true;
            addThread(tid, &m_context, exceptionContextRva);
        } else if (state == ThreadCapture::Captured) {
            addThread(tid, &slot.context, 0);
        } else {
            // No answer in time: the thread is listed with no registers and no stack.
            Minidump::ContextAmd64 unknown{};
            unknown.contextFlags = Minidump::kContextAmd64;
            addThread(tid, &unknown, 0);
        }
    }
    if (!exceptionThreadListed) {
        // A full list gives up its last entry, so the crashing thread is always listed. Stack
        // bytes already copied for the dropped thread stay in the file.
        if (threadCount == ThreadCapture::kMaxThreads)
            --threadCount;
        addThread(exception.threadId, &m_context, exceptionContextRva);
    }

    // The code around the crashing instruction.
    const std::uint64_t pc = m_context.rip;
    // After a jump to an unmapped address there is no code to copy, and the dump goes on without
    // this window.
    if (const ProcessMaps::Mapping* code = maps.Find(pc); code && code->readable) {
        // Distances are compared instead of sums, so nothing wraps near either end of the address
        // space. With pc 0x40 bytes into its mapping, the window starts at the mapping and ends
        // 256 bytes after pc.
        std::uint64_t low = pc - code->start > kInstructionWindow ? pc - kInstructionWindow : code->start;
        std::uint64_t high = code->end - pc > kInstructionWindow ? pc + kInstructionWindow : code->end;
        // Checked before copying, since AddMemory would refuse an overlapping range only after its
        // bytes were in the file.
        bool overlaps = false;
        for (std::size_t i = 0; i < m_memoryCount; ++i) {
            std::uint64_t s = m_memory[i].startOfMemoryRange;
            overlaps = overlaps || (low < s + m_memory[i].memory.dataSize && s < high);
        }
        std::uint32_t at = 0;
        if (!overlaps && high > low && AppendMemory(low, std::size_t(high - low), at))
            AddMemory(low, std::uint32_t(high - low), at);
    }

    // Each list stream is a 32-bit count with its entries directly behind it, so the stream starts
    // at the count's RVA and its size covers both.
    std::uint32_t count = std::uint32_t(threadCount);
    std::uint32_t ignored = 0;
    Append(&count, sizeof count, rva);
    Append(m_threads, threadCount * sizeof(Minidump::Thread), ignored);
    directory[streams++] = {Minidump::ThreadListStream,
                            {std::uint32_t(sizeof count + threadCount * sizeof(Minidump::Thread)), rva}};

    // Modules, with their names and build ids.
    std::size_t moduleCount = 0;
    std::size_t cursor = 0;
    ProcessMaps::Module module{};
    while (moduleCount < kMaxModules && maps.NextModule(cursor, module)) {
        Minidump::Module entry{};
        entry.baseOfImage = module.start;
        std::uint64_t imageSize = module.end - module.start;
        // The field has 32 bits; a larger span is held at the maximum instead of losing its high
        // bits.
        entry.sizeOfImage = std::uint32_t(imageSize > 0xFFFFFFFFull ? 0xFFFFFFFFull : imageSize);
        std::size_t nameLength = 0;
        const char* name = maps.Name(maps.At(module.firstMapping), nameLength);
        std::uint32_t nameRva = 0;
        // Names and build ids go to the file during the walk, while the entries wait in m_modules
        // so that the list itself stays contiguous.
        AppendString(name, nameLength, nameRva);
        entry.moduleNameRva = nameRva;
        std::uint32_t cvRva = 0, cvSize = 0;
        if (WriteBuildId(maps, module, cvRva, cvSize))
            entry.cvRecord = {cvSize, cvRva};
        m_modules[moduleCount++] = entry;
    }
    count = std::uint32_t(moduleCount);
    Append(&count, sizeof count, rva);
    Append(m_modules, moduleCount * sizeof(Minidump::Module), ignored);
    directory[streams++] = {Minidump::ModuleListStream,
                            {std::uint32_t(sizeof count + moduleCount * sizeof(Minidump::Module)), rva}};

    // Comes after the stacks and the code window, because those steps fill m_memory.
    count = std::uint32_t(m_memoryCount);
    Append(&count, sizeof count, rva);
    Append(m_memory, m_memoryCount * sizeof(Minidump::MemoryDescriptor), ignored);
    directory[streams++] = {Minidump::MemoryListStream,
                            {std::uint32_t(sizeof count + m_memoryCount * sizeof(Minidump::MemoryDescriptor)), rva}};

    Minidump::ExceptionStreamRecord record{};
    record.threadId = std::uint32_t(exception.threadId);
    record.exceptionRecord.exceptionCode = exception.code;
    record.exceptionRecord.exceptionFlags = exception.flags;
    record.exceptionRecord.exceptionAddress = exception.address;
    record.threadContext = {sizeof(Minidump::ContextAmd64), exceptionContextRva};
    Append(&record, sizeof record, rva);
    directory[streams++] = {Minidump::ExceptionStream, {sizeof record, rva}};

    // Must come before the pwrite calls: the reserved zeros may still be in the buffer and would
    // otherwise overwrite the real header. It also reports failures of the unchecked steps above.
    if (!Flush())
        return false;

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Minidump::Header header{Minidump::kSignature, Minidump::kVersion, std::uint32_t(streams),
                            sizeof(Minidump::Header), 0, std::uint32_t(now.tv_sec), 0};
    // pwrite goes to fixed offsets, with the directory directly after the header, as the header's
    // directory offset says.
    if (pwrite(fd, &header, sizeof header, 0) != ssize_t(sizeof header)
        || pwrite(fd, directory, streams * sizeof(Minidump::Directory), sizeof header)
               != ssize_t(streams * sizeof(Minidump::Directory)))
        return false;
    // Success is reported only once the system has accepted the data for storage, not merely into
    // its cache.
    return fsync(fd) == 0;
}
