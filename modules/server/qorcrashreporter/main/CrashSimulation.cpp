#include "CrashSimulation.h"

#include "Logger.h"
#include "qorcoreplatform/TSystem.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <openssl/rand.h>

#include <sys/resource.h>

#include <cstdlib>
#include <future>
#include <limits>
#include <new>
#include <thread>

using QorErrorReporting::Logger;

namespace {

constexpr std::uint64_t kLargestBlock = 2147483647;
constexpr std::size_t kOutOfMemoryBlock = 1 << 20;

// Never freed: the heap is what the crash dump is meant to show.
std::vector<std::span<unsigned char>>* heapBlocks = nullptr;

// The out-of-memory blocks, chained through their first bytes so that the compiler
// cannot drop an allocation nobody reads.
void* volatile g_outOfMemoryChain = nullptr;

// Inside the first page, which is never mapped: a write there always faults. Read
// through a volatile so the compiler cannot see the address and rewrite the fault.
volatile std::uintptr_t g_invalidAddress = 0x10;

TError::ErrorInfo SiteInfo(QorvaneError error)
{
    return TError::ErrorInfo(std::move(error), TError::ErrorSource::Application, 2);
}

void FillRandomBytes(unsigned char* block, int size)
{
    if (RAND_bytes(block, size) != 1)
        throw QorvaneException(u"Call to RAND_bytes failed", SiteInfo(QorErrorsError::AutoGen_0xC6F4AA2F()));
}

unsigned HardwareThreads()
{
    const unsigned threads = std::thread::hardware_concurrency();
    return threads == 0 ? 1 : threads;
}

} // namespace

std::vector<std::uint32_t> CrashSimulation::HeapBlockSizes(unsigned long long sizeInKB, unsigned hardwareThreads)
{
    std::vector<std::uint32_t> sizes;
    if (sizeInKB < 3)
        return sizes;
    if (sizeInKB > std::numeric_limits<std::uint64_t>::max() / 1024)
        throw std::bad_alloc(); // more than any address space holds
    const std::uint64_t bytes = sizeInKB * 1024;
    const std::uint64_t block = kLargestBlock / (hardwareThreads == 0 ? 1 : hardwareThreads);
    const std::uint64_t full = bytes / block;
    const std::uint64_t rest = bytes % block;
    sizes.assign(full, std::uint32_t(block));
    if (rest != 0)
        sizes.push_back(std::uint32_t(rest));
    return sizes;
}

void CrashSimulation::AllocateHeapMemory(unsigned long long sizeInKB, bool incompressible)
{
    const std::vector<std::uint32_t> sizes = HeapBlockSizes(sizeInKB, HardwareThreads());
    if (sizes.empty())
        return;
    auto* blocks = new std::vector<std::span<unsigned char>>();
    blocks->reserve(sizes.size());
    heapBlocks = blocks;

    // Leaving by an exception destroys the handles, and each waits for its fill first.
    std::vector<std::future<void>> fills;
    for (const std::uint32_t size : sizes) {
        auto* block = new unsigned char[size];
        blocks->emplace_back(block, size);
        if (incompressible)
            fills.push_back(std::async(std::launch::async, FillRandomBytes, block, int(size)));
    }
    for (auto& fill : fills)
        fill.get();
}

std::span<const std::span<unsigned char>> CrashSimulation::HeapBlocks()
{
    if (!heapBlocks)
        return {};
    return *heapBlocks;
}

void CrashSimulation::SimulateLogRotation(int count)
{
    const std::uint64_t interval = Logger::GetRotateInterval();
    if (interval == 0)
        throw QorvaneException(u"Rotate logs simulation requested, but log rotation is not enabled! Set rotate logs "
                               u"interval to 1, to simulate log rotation.");
    Logger::Log(TLog::Info, TFormat(u"Received request to rotate logs %1 times.", count));
    for (int i = 0; i < count; ++i) {
        Logger::Log(TLog::Info,
                    TFormat(u"Sleeping for rotate-log-interval (%1) second(s) to cause log to rotate.", interval));
        TSystem::Sleep(std::uint32_t(interval * 1000));
        Logger::RotateLog();
        Logger::Log(TLog::Info, u"Dummy log line after log rotation.");
    }
}

void CrashSimulation::AcquireHeaplock()
{
    throw QorvaneException(u"AcquireHeapLock: only supported on Windows platform.",
                           SiteInfo(QorErrorsError::AutoGen_0x520BA2A3()));
}

// The fault is the processor's, not a sanitizer's: in a ThreadSanitizer build the write
// would otherwise fault in its shadow memory first.
__attribute__((no_sanitize("thread"))) void CrashSimulation::PerformAccessViolation()
{
    Logger::Log(TLog::Warn, u"Performing an access violation.");
    Logger::Flush();
    *reinterpret_cast<volatile int*>(g_invalidAddress) = 0;
    std::abort(); // not reached: the write faults
}

void CrashSimulation::OverflowStack(int callCount)
{
    // A real frame on every level: the buffer is used after the recursive call, so the
    // call can be neither a tail call nor a loop, and each level takes at least 1 KiB.
    volatile char frame[1024];
    frame[0] = char(callCount);
    // Its address given away: no compiler may keep only the two bytes used of it.
    asm volatile("" : : "r"(frame) : "memory");
    Logger::Log(TLog::Warn, TFormat(u"Overflowing stack... on call count %1.", callCount));
    if (callCount % 1000 == 0)
        Logger::Flush();
    if (callCount >= 0)
        OverflowStack(callCount + 1);
    frame[sizeof frame - 1] = frame[0];
}

void CrashSimulation::RunOutOfMemory()
{
    Logger::Log(TLog::Warn, u"Allocating all virtual memory blocks...");
    AllocateFreeBlocks();
    try {
        for (std::uint64_t attempt = 1;; ++attempt) {
            Logger::Log(TLog::Info,
                        TFormat(u"Attempting to allocate memory until an error occurs (Attempt count: %1) ...", attempt));
            if ((attempt - 1) % 10 == 0)
                Logger::Flush();
            auto* block = new unsigned char[kOutOfMemoryBlock];
            *reinterpret_cast<void**>(block) = g_outOfMemoryChain;
            g_outOfMemoryChain = block;
        }
    } catch (const std::bad_alloc&) {
        Logger::Log(TLog::Info, u"Successfully received a memory allocation failure");
    }
}

void CrashSimulation::AllocateFreeBlocks()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0)
        throw QorvaneException(u"Call to getrlimit failed.", SiteInfo(QorErrorsError::AutoGen_0xC6F4598D()));
    Logger::Log(TLog::Warn, TFormat(u"Reducing resource limit of process's virtual memory from '%1' bytes to '%2' bytes.",
                                    std::uint64_t(limit.rlim_cur), kAddressSpaceLimit));
    limit.rlim_cur = kAddressSpaceLimit;
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        throw QorvaneException(u"Call to setrlimit failed.", SiteInfo(QorErrorsError::AutoGen_0xC6F40683()));
}

void CrashSimulation::PerformMultipleAsyncCrashes(int count)
{
    Logger::Log(TLog::Warn, TFormat(u"Spawning %1 threads wherein each will attempt to crash...", count));
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < count; ++i)
        tasks.push_back(std::async(std::launch::async, &CrashSimulation::PerformAccessViolation));
    for (int remaining = 10; remaining >= 1; --remaining) {
        Logger::Log(TLog::Warn, TFormat(u"Main thread waiting %1 seconds before completing...", remaining));
        TSystem::Sleep(1000);
    }
    tasks.clear(); // waits for each task
}
