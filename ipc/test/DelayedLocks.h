#pragma once

#include <cstdint>

// Every pthread_mutex_lock made by this test binary's own code (the socket library and Boost.Asio's inline
// parts included) goes through a wrapper, linked in with -Wl,--wrap=pthread_mutex_lock. While delays are on,
// the wrapper now and then yields or sleeps a few microseconds before taking the lock, so that the threads of
// a test interleave in ways a quiet machine rarely shows.
namespace DelayedLocks
{
void SetEnabled(bool enabled);
// How many acquisitions were delayed so far, to show that the wrapper is in place.
uint64_t DelayedCount();
} // namespace DelayedLocks
