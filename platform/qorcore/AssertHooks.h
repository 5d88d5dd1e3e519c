#pragma once
// The platform's assertion hooks. Installed to crash, a failed logic assertion
// (ThrowLogicException) is logged, written to standard error and ends the process with
// abort(), so that the crash handler writes a dump of the failing thread and the process
// ends by SIGABRT; otherwise failed assertions are thrown as LogicException.

// `crashOnFailure`: a failed assertion ends the process as above. `reportFailures` is
// accepted for the callers' sake; this platform has nothing more to report.
void InitializeAssertHooks(bool crashOnFailure, bool reportFailures);
// Removes the hooks: failed assertions are thrown again.
void DeinitializeAssertHooks();
