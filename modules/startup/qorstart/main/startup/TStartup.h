#pragma once
// The start-up steps. Each start function brings one facility up and registers its
// stop under the step's name with "Start" replaced by "Stop" on the process's
// shutdown stack; TStartup::Stop runs the stops newest first.

#include "qorsys/TString.h"

#include <deque>
#include <functional>

class TStartup {
public:
    // The process's stack of stop callbacks; names are unique on it.
    class ShutdownStack {
    public:
        struct Callback {
            Callback(const char16_t* n, const std::function<void()>& f) : name(n), fn(f) {}
            TString name;
            std::function<void()> fn;
        };

        ShutdownStack() = default;
        // Unwinds: runs every callback, newest first, each removed after it returned.
        // A callback that throws ends the process (the destructor does not throw).
        ~ShutdownStack();
        ShutdownStack(const ShutdownStack&) = delete;
        ShutdownStack& operator=(const ShutdownStack&) = delete;

        // False, and the stack unchanged, when a callback of that name is on it already.
        bool Push(const char16_t* name, const std::function<void()>& fn);
        // Runs one callback, logging it; logs and rethrows what it throws.
        static void ExecuteCallback(const Callback& callback);

        const std::deque<Callback>& Callbacks() const { return m_callbacks; }

    private:
        std::deque<Callback> m_callbacks;
    };

    // Shutdown stack and stop sequence.
    static void RegisterShutdown(const char16_t* name, const std::function<void()>& fn);
    static void DisableShutdownRegistration();
    static void Stop();

    // Cancellation.
    static void StartCancelMgr();
    static void StopCancelMgr();
};
