#pragma once
// The platform's parallel-algorithm scheduler: how many threads parallel loops of the
// platform may use, set up once per process.

// Sets the scheduler up for `threads` threads (0: one per hardware thread). Calling it
// again while set up changes nothing.
void InitializeTBB(int threads);
// Takes the scheduler down; safe when it is not set up.
void DeinitializeTBB();

namespace TBB {
// The threads parallel loops may use; 1 while the scheduler is not set up.
int MaxConcurrency();
} // namespace TBB
