#pragma once
// The platform's terminate handling: knows whether an orderly shutdown has begun,
// so that a failure during shutdown can be told from one during work.

namespace TerminateHandling {

void SignalShutdown();
bool IsShutdownSignaled();

} // namespace TerminateHandling
