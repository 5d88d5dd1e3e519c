#pragma once
// The options of the "simulate-crash" and "write-dump" commands.

#include "qorcoreplatform/TPath.h"

#include <cstdint>

namespace QorErrorReporting {

enum class CrashType : int {
    AccessViolation = 0,
    LogicAssertFailure = 1,
    OutOfMemory = 2,
    StackOverflow = 3,
    MultipleCrashes = 4,
};

struct SimulateCrashOptions {
    static constexpr std::uint64_t kDefaultMinCrashSizeKB = 100;

    std::uint64_t minCrashSizeKB = kDefaultMinCrashSizeKB;
    bool writeIncompressibleData = false;
    bool acquireHeapLock = false;
    // Never negative.
    std::int32_t rotateLogTimesBeforeCrash = 0;
    TPath jvmLibraryPath; // empty: no JVM is loaded
    CrashType crashType = CrashType::AccessViolation;
};

} // namespace QorErrorReporting
