#pragma once
// The platform's terminate handling: knows whether an orderly shutdown has begun,
// so that a failure during shutdown can be told from one during work, and connects
// std::terminate and the platform's terminate routine to the crash handler.

namespace TerminateHandling {

void SignalShutdown();
bool IsShutdownSignaled();
// The platform's terminate routine: flushes the log (waiting at most a second), writes a
// minidump of the running process through the crash handler when it is started, and
// returns. A terminate handler that calls it still has to end the process.
void qorvane_terminate();

// Installs (and removes) the std::terminate hook of the crash handler: it writes the
// dump of the terminating thread, then hands over to the hook that was there before
// (which usually prints the uncaught exception) and aborts.
void InstallTerminateHook();
void RemoveTerminateHook();

} // namespace TerminateHandling
