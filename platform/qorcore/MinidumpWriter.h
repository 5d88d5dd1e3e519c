#pragma once
// Writes a minidump of this process in the public format: SystemInfo, MiscInfo (the
// process id), ThreadList with each thread's registers and a snapshot of its stack,
// ModuleList from the process's mappings (with ELF build ids), MemoryList and the
// Exception stream of the thread that crashed or asked for the dump.
//
// Write runs inside a signal handler: it allocates nothing, takes no lock and logs
// nothing. Memory is copied into the file by write(2) straight from the process, so an
// unreadable page costs zeros in the dump instead of a second fault.

#include "qorcore/MinidumpFormat.h"
#include "qorcore/ProcessMaps.h"
#include "qorcore/ThreadCapture.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <ucontext.h>

class MinidumpWriter {
public:
    // The most stack copied per thread, from the stack pointer upwards.
    static constexpr std::size_t kMaxStackBytes = 128 * 1024;
    // Bytes copied on either side of the crashing instruction.
    static constexpr std::size_t kInstructionWindow = 256;
    static constexpr std::size_t kMaxModules = 4096;

    // What the Exception stream tells.
    struct Exception {
        pid_t threadId;
        std::uint32_t code;    // the signal number, or Minidump::kExceptionCodeDumpRequested
        std::uint32_t flags;   // the signal's si_code
        std::uint64_t address; // the faulting address, or the instruction of a request
        const ucontext_t* context;
    };

    // Gathers the facts of the machine that SystemInfo reports; call once, outside a
    // signal handler.
    void CollectSystemFacts();

    // Writes the dump into `fd` (positioned at 0). False when a write failed.
    bool Write(int fd, const Exception& exception, const ProcessMaps& maps, const ThreadCapture& threads);

private:
    bool Append(const void* data, std::size_t size, std::uint32_t& rva);
    bool AppendMemory(std::uint64_t address, std::size_t size, std::uint32_t& rva);
    bool AppendString(const char* utf8, std::size_t length, std::uint32_t& rva);
    bool Flush();
    bool StackRange(const ProcessMaps& maps, std::uint64_t stackPointer, std::uint64_t& start,
                    std::size_t& size) const;
    bool AddMemory(std::uint64_t start, std::uint32_t size, std::uint32_t rva);
    bool WriteBuildId(const ProcessMaps& maps, const ProcessMaps::Module& module, std::uint32_t& rva,
                      std::uint32_t& size);

    int m_fd = -1;
    std::uint64_t m_position = 0;
    std::size_t m_buffered = 0;
    bool m_failed = false;
    char m_buffer[64 * 1024];

    Minidump::SystemInfo m_systemInfo{};
    char m_osDescription[512] = {};

    Minidump::Thread m_threads[ThreadCapture::kMaxThreads];
    Minidump::Module m_modules[kMaxModules];
    Minidump::MemoryDescriptor m_memory[ThreadCapture::kMaxThreads + 1];
    std::size_t m_memoryCount = 0;
    char16_t m_utf16[4096];
    Minidump::ContextAmd64 m_context;
};
