/*
 * Declares the records and constants from which a minidump is put together. A reader starts at
 * Header, follows streamDirectoryRva to an array of numberOfStreams Directory entries, and from an
 * entry's type and Location reaches the stream itself. Streams point on in the same way, with a
 * Location or a plain RVA, to stacks, register contexts and names. The assertions at the end hold
 * the layout in place.
 */
#pragma once
// The records of the public minidump file format that the crash handler writes, laid out
// byte for byte as the format defines them (little-endian, 4-byte packing). An RVA is a
// byte offset from the start of the file.

#include <cstddef>
#include <cstdint>

namespace Minidump {

constexpr std::uint32_t kSignature = 0x504D444D; // "MDMP"
constexpr std::uint32_t kVersion = 0xA793;

// In the format, the three list streams hold a 32-bit count followed by that many records.
enum StreamType : std::uint32_t {
    ThreadListStream = 3,
    ModuleListStream = 4,
    MemoryListStream = 5,
    ExceptionStream = 6,
    SystemInfoStream = 7,
    MiscInfoStream = 15,
};

constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;

// Exception code of a dump that was asked for, not caused by a signal.
constexpr std::uint32_t kExceptionCodeDumpRequested = 0xFFFFFFFF;

constexpr std::uint32_t kContextAmd64 = 0x00100000;
// Each part flag carries the architecture bit, so they can be joined with |: all four give
// 0x0010000F.
constexpr std::uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr std::uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr std::uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr std::uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

constexpr std::uint32_t kMiscInfoProcessId = 0x1;

// CodeView record of an ELF module: this signature ("BpEL") followed by the build id.
constexpr std::uint32_t kCodeViewElfSignature = 0x4270454C;

#pragma pack(push, 4)

struct Location {
    std::uint32_t dataSize;
    std::uint32_t rva;
};

// Ties an address range of the process to its bytes in the file. With a start of 0x7000 and an rva
// of 0x400, address 0x7010 is at file offset 0x410.
struct MemoryDescriptor {
    std::uint64_t startOfMemoryRange;
    Location memory;
};

struct Header {
    std::uint32_t signature;
    std::uint32_t version;
    std::uint32_t numberOfStreams;
    std::uint32_t streamDirectoryRva;
    std::uint32_t checkSum;
    std::uint32_t timeDateStamp;
    std::uint64_t flags;
};

struct Directory {
    std::uint32_t streamType;
    Location location;
};

struct Thread {
    std::uint32_t threadId;
    std::uint32_t suspendCount;
    std::uint32_t priorityClass;
    std::uint32_t priority;
    std::uint64_t teb;
    MemoryDescriptor stack;
    Location threadContext;
};

struct FixedFileInfo {
    std::uint32_t fields[13];
};

struct Module {
    std::uint64_t baseOfImage;
    std::uint32_t sizeOfImage;
    std::uint32_t checkSum;
    std::uint32_t timeDateStamp;
    // Leads to a length-prefixed UTF-16 string, not to a C string.
    std::uint32_t moduleNameRva;
    FixedFileInfo versionInfo;
    Location cvRecord;
    Location miscRecord;
    // At offset 92 only because of the 4-byte packing; 8-byte alignment would move it to 96 and
    // make the record 112 bytes instead of 108.
    std::uint64_t reserved0;
    std::uint64_t reserved1;
};

struct SystemInfo {
    std::uint16_t processorArchitecture;
    std::uint16_t processorLevel;
    std::uint16_t processorRevision;
    std::uint8_t numberOfProcessors;
    std::uint8_t productType;
    std::uint32_t majorVersion;
    std::uint32_t minorVersion;
    std::uint32_t buildNumber;
    std::uint32_t platformId;
    std::uint32_t csdVersionRva;
    std::uint16_t suiteMask;
    std::uint16_t reserved2;
    std::uint32_t vendorId[3];
    std::uint32_t versionInformation;
    std::uint32_t featureInformation;
    std::uint32_t amdExtendedCpuFeatures;
};

struct ExceptionRecord {
    std::uint32_t exceptionCode;
    std::uint32_t exceptionFlags;
    std::uint64_t exceptionRecord;
    std::uint64_t exceptionAddress;
    // How many entries of exceptionInformation count; the array takes its full 120 bytes
    // regardless.
    std::uint32_t numberParameters;
    // Spelled out because the packing adds no padding; it brings exceptionInformation to offset
    // 32.
    std::uint32_t unusedAlignment;
    std::uint64_t exceptionInformation[15];
};

struct ExceptionStreamRecord {
    std::uint32_t threadId;
    std::uint32_t unusedAlignment;
    ExceptionRecord exceptionRecord;
    Location threadContext;
};

struct MiscInfo {
    std::uint32_t sizeOfInfo;
    // Says which of the fields below hold values; kMiscInfoProcessId covers processId alone.
    std::uint32_t flags1;
    std::uint32_t processId;
    std::uint32_t processCreateTime;
    std::uint32_t processUserTime;
    std::uint32_t processKernelTime;
};

struct Uint128 {
    std::uint64_t low;
    std::uint64_t high;
};

// The x86-64 register context; `fltSave` holds the 512-byte FXSAVE image.
struct ContextAmd64 {
    std::uint64_t pHome[6];
    // Says which register groups are filled in, as a combination of the kContext flags.
    std::uint32_t contextFlags;
    std::uint32_t mxCsr;
    std::uint16_t cs, ds, es, fs, gs, ss;
    std::uint32_t eflags;
    std::uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    // In the processor's numbering order, not alphabetical: rbx comes after rdx, and rsp falls at
    // 120 + 4 * 8 = 152.
    std::uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint64_t rip;
    std::uint8_t fltSave[512];
    Uint128 vectorRegister[26];
    std::uint64_t vectorControl;
    std::uint64_t debugControl;
    std::uint64_t lastBranchToRip;
    std::uint64_t lastBranchFromRip;
    std::uint64_t lastExceptionToRip;
    std::uint64_t lastExceptionFromRip;
};

#pragma pack(pop)

// The sizes catch lost packing or a field added or dropped, but not two fields of equal size
// swapped; the offsetof checks cover that just for the members they name.
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(ExceptionRecord) == 152);
static_assert(sizeof(ExceptionStreamRecord) == 168);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, contextFlags) == 48);
static_assert(offsetof(ContextAmd64, rsp) == 152);
static_assert(offsetof(ContextAmd64, rip) == 248);
static_assert(offsetof(ContextAmd64, fltSave) == 256);
static_assert(offsetof(ExceptionStreamRecord, threadContext) == 160);
static_assert(offsetof(Module, cvRecord) == 76);

} // namespace Minidump
