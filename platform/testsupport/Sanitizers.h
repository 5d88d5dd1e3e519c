#pragma once
// What a test can ask of the build it runs in. Under AddressSanitizer or ThreadSanitizer a
// process carries the sanitizer's shadow memory and reserves a great deal of address space
// up front, so a peak-memory bound or a lowered address-space limit says nothing about our
// own code there.

namespace qortest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerShadowMemory = true;
#else
inline constexpr bool kSanitizerShadowMemory = false;
#endif

// ThreadSanitizer runs threads of its own in the process: a dump counts them, and as they
// block every signal, their registers and stacks cannot be collected. It also holds an
// asynchronous signal back until the thread reaches a point of its choosing, so registers
// collected by a signal show that point, not where the thread stopped.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerThreads = true;
#else
inline constexpr bool kSanitizerThreads = false;
#endif

// How much longer code takes with the sanitizers' checks: a bound on a check's time is
// multiplied by it.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerTimeScale = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerTimeScale = 3;
#else
inline constexpr int kSanitizerTimeScale = 1;
#endif

} // namespace qortest
