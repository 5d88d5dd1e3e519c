#pragma once
// The ways "simulate-crash" makes the crash reporter itself fail, and the preparations
// that shape what the crash leaves behind: a heap of a minimum size (optionally full of
// random bytes, so that a full dump of it cannot be compressed), rotated logs, and a
// lowered address-space limit for running out of memory. Everything allocated here
// stays allocated until the process ends.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class CrashSimulation {
public:
    CrashSimulation() = delete;

    // Allocates at least `sizeInKB` KiB in blocks (see HeapBlockSizes) and keeps them;
    // with `incompressible` each block is filled with random bytes by a task of its own,
    // all running at once. Under 3 KiB nothing is allocated. Throws std::bad_alloc when
    // a block cannot be allocated (after the started fills have finished), and the
    // fill's QorvaneException when random bytes cannot be produced.
    static void AllocateHeapMemory(unsigned long long sizeInKB, bool incompressible);
    // The block sizes of an allocation: blocks of 2147483647 / hardwareThreads bytes
    // and a shorter last one for the rest. Empty under 3 KiB.
    static std::vector<std::uint32_t> HeapBlockSizes(unsigned long long sizeInKB, unsigned hardwareThreads);
    // The blocks the last AllocateHeapMemory kept.
    static std::span<const std::span<unsigned char>> HeapBlocks();

    // Waits for the log's rotation interval and rotates the log, `count` times. Throws
    // QorvaneException when the log was started without rotation.
    static void SimulateLogRotation(int count);
    // Always throws QorvaneException: the heap lock exists only on another platform.
    [[noreturn]] static void AcquireHeaplock();
    // Logs, flushes the log and faults on an invalid address.
    [[noreturn]] static void PerformAccessViolation();
    // Recurses, logging every level, until the stack is exhausted.
    static void OverflowStack(int callCount);
    // Lowers the address-space limit, then allocates until an allocation fails, and
    // returns. The memory and the lowered limit stay.
    static void RunOutOfMemory();
    // Starts `count` tasks that each fault, then counts down ten seconds and waits for
    // them; the first fault normally ends the process during the countdown.
    static void PerformMultipleAsyncCrashes(int count);
    // Lowers the soft address-space limit to kAddressSpaceLimit, keeping the hard limit.
    static void AllocateFreeBlocks();

    static constexpr std::uint64_t kAddressSpaceLimit = 209715200;
};
