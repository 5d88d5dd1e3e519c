#include "startup/TStartup.h"

#include "qorcore/TerminateHandling.h"
#include "qorcoreplatform/TLogger.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/StartupTrace.h"
#include "qorsys/TFormat.h"

#include <cstdlib>
#include <exception>
#include <memory>

namespace {

// Destroyed with the other statics at normal exit, which unwinds a stack that
// TStartup::Stop never took (see UnwindAtExit for when that happens).
std::unique_ptr<TStartup::ShutdownStack> g_ShutdownStack;
bool g_ShutdownRegistrationEnabled = true;

// A stack that TStartup::Stop never took is unwound at normal exit. It must be unwound
// while everything its callbacks use still exists: a step's function-local statics
// (the metrics client's owner, for one) are made while the step runs, after the
// stack's owner, and so are destroyed before it. Every registration therefore arms
// this hook anew: exit runs hooks and static destructors newest first, so the hook
// armed by a step's registration runs before anything that step made is destroyed.
// The first hook to run unwinds the whole stack; the others find none.
void UnwindAtExit()
{
    std::unique_ptr<TStartup::ShutdownStack> stack = std::move(g_ShutdownStack);
    stack.reset();
}

} // namespace

TStartup::ShutdownStack::~ShutdownStack()
{
    while (!m_callbacks.empty()) {
        ExecuteCallback(m_callbacks.front());
        m_callbacks.pop_front();
    }
}

bool TStartup::ShutdownStack::Push(const char16_t* name, const std::function<void()>& fn)
{
    const TString key(name);
    for (const Callback& c : m_callbacks) {
        if (c.name == key)
            return false;
    }
    m_callbacks.emplace_front(name, fn);
    return true;
}

void TStartup::ShutdownStack::ExecuteCallback(const Callback& callback)
{
    StartupTrace::Scope trace("stop " + callback.name.toStdString());
    LogMessage(TLog::Info, TFormat(u"ShutdownStack - Invoking callback registered by function '%1'", callback.name));
    try {
        callback.fn();
    } catch (const QorvaneException& e) {
        LogMessage(TLog::Warn, TFormat(u"ShutdownStack - Caught QorvaneException when running callback for function '%1'", callback.name));
        LogMessage(TLog::Warn, TFormat(u"ShutdownStack - Error name: %1", e.GetErrorName()));
        LogMessage(TLog::Warn, TFormat(u"ShutdownStack - Exception message: %1", e.GetConcatenatedMessages()));
        throw;
    } catch (const std::exception& e) {
        LogMessage(TLog::Warn, TFormat(u"ShutdownStack - Caught std::exception when running callback for function '%1'", callback.name));
        LogMessage(TLog::Warn, TFormat(u"ShutdownStack - Exception message: %1", TString::fromUtf8(e.what(), -1)));
        throw;
    } catch (...) {
        LogMessage(TLog::Warn, TFormat(u"ShutdownStack - Caught unknown exception when running callback for function '%1'", callback.name));
        throw;
    }
}

void TStartup::RegisterShutdown(const char16_t* name, const std::function<void()>& fn)
{
    if (!g_ShutdownRegistrationEnabled)
        return;
    if (!g_ShutdownStack)
        g_ShutdownStack = std::make_unique<ShutdownStack>();
    if (g_ShutdownStack->Push(name, fn))
        std::atexit(&UnwindAtExit);
}

void TStartup::DisableShutdownRegistration()
{
    g_ShutdownRegistrationEnabled = false;
}

void TStartup::Stop()
{
    TerminateHandling::SignalShutdown();
    std::unique_ptr<ShutdownStack> stack = std::move(g_ShutdownStack);
    // Destroying the stack unwinds it.
    stack.reset();
}
