#pragma once
// The platform's terminate handling: knows whether an orderly shutdown has begun,
// so that a failure during shutdown can be told from one during work.

namespace TerminateHandling {

void SignalShutdown();
bool IsShutdownSignaled();
// The platform's terminate routine: flushes the log (bounded) and aborts the process.
[[noreturn]] void qorvane_terminate();

} // namespace TerminateHandling
