// A fuzz target for the file watch's own test: each input runs the probe that the test
// set. It lies in a file of its own so that the test's call reaches it as the fuzzer's
// does, through the wrapped entry point.

#include <cstddef>
#include <cstdint>
#include <functional>

std::function<void()> g_watchProbe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t)
{
    if (g_watchProbe)
        g_watchProbe();
    return 0;
}
