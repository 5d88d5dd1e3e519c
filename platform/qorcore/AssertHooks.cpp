/*
 * Decides what a failed logic assertion does by installing a handler in LogicAssertHook or
 * clearing it.
 */
#include "qorcore/AssertHooks.h"

#include "qorcoreplatform/TLogger.h"
#include "qorsys/LogicAssertHook.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/StartupTrace.h"
#include "qorsys/TFormat.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void CrashOnFailure(const LogicException& failure)
{
    const TString text = TFormat(u"Logic assertion failed at %1:%2: %3", TString::fromUtf8(failure.GetSource()),
                                 failure.GetLine(), failure.CollateMessagesForLog());
    // Standard error comes first, so the text is out even if logging then fails. Both outputs are
    // flushed because abort need not write out buffered data.
    std::fprintf(stderr, "%s\n", text.toStdString().c_str());
    std::fflush(stderr);
    LogMessage(TLog::Fatal, text, failure.GetErrorInfo());
    LogFlush();
    std::abort();
}

} // namespace

void InitializeAssertHooks(bool crashOnFailure, bool reportFailures)
{
    (void)reportFailures;
    LogicAssertHook::Set(crashOnFailure ? &CrashOnFailure : nullptr);
    StartupTrace::Record("+ AssertHooks");
}

void DeinitializeAssertHooks()
{
    LogicAssertHook::Set(nullptr);
    StartupTrace::Record("- AssertHooks");
}
