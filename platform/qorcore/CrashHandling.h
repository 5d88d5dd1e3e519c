#pragma once
// The in-process crash handler shared by the programs. Once started, a crash of the
// process (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, or std::terminate) leaves
// one minidump at
//     <dump directory>/<crash correlation id, 32 hex digits>.crash/<program>.<pid>.dmp
// and a copy of the process's log beside it as <program>.<pid>.log. Both are written
// under temporary names first, so a file at its final name is always complete. Then the
// handler that was installed before this one is called and the process ends by the
// original signal.
//
// The signal handler allocates nothing, takes no lock and logs nothing; it runs on an
// alternate stack on the thread that started the handler, so a stack overflow there is
// recorded too. When several threads crash at once, one writes the dump and the others
// wait for the process to end.

#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <cstdint>
#include <functional>

namespace CrashHandling {

// The option record that the programs hand over. The default value 1 asks for what this
// handler writes: a minidump with the registers and stacks of every thread.
class Options {
public:
    Options() = default;
    std::uint16_t GetValue() const { return m_value; }

private:
    std::uint16_t m_value = 1;
};
static_assert(sizeof(Options) == 2);

// Installs the crash handler for this process and returns its crash correlation id as
// 32 lower-case hex digits, the id in the dump's folder name. Dumps are written in
// `tempDumpDirectory` and moved into `dumpDirectory`; both are created (0700) when
// missing. A temporary dump directory that is not this account's own (owned by it and
// writable by no one else: a shared directory, or a link) is not used: a per-user one
// is, with a warning in the log ($XDG_RUNTIME_DIR/crashdumps-temp, or beside the dump
// directory: "<dumpDirectory>-temp").
// `logPath` (may be empty) is the log file copied beside a dump. A second call starts
// over with a new id.
TString StartupCrashHandler(const TPath& tempDumpDirectory, const TPath& dumpDirectory, const TPath& logPath,
                            const Options& options);

// Puts back the signal and terminate handlers that were installed before.
void ShutdownCrashHandler();

bool IsStarted();

// Where a dump of this process goes while the handler is started (empty otherwise).
TPath GetDumpPath();

// Writes a minidump of the running process now, without ending it; the calling thread is
// the one its Exception stream names (code 0xFFFFFFFF, "dump requested"). Other threads are
// stopped while their stacks are copied. False when the handler is not started or the
// dump could not be written.
bool WriteDump();

// Writes the dump for a process that is about to abort from the calling thread (the
// std::terminate hook); the SIGABRT that follows then writes no second one.
bool WriteDumpBeforeAbort();

// Runs `install`, code that installs signal handlers of its own for the crash signals
// (such as a Java virtual machine), while the crash handler's handlers are out of the
// way, and then puts the crash handler back in front. Such a runtime handles some of
// these signals itself and reports the rest as fatal errors of its own; so from then on
// a crash signal goes to that runtime's handler first: when it returns, the runtime dealt
// with it and nothing is written; when it ends the process (through abort), the dump is
// written then, with the registers of the original crash. Both reports appear.
void InstallForeignSignalHandlers(const std::function<void()>& install);

} // namespace CrashHandling

namespace qorcrash {
using Options = CrashHandling::Options;
}
