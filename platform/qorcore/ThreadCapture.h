#pragma once
// Stops the other threads of this process and takes their registers, from inside a signal
// handler: no allocation, no locks. Each thread is sent a real-time signal; its handler
// copies the thread's interrupted context into a slot prepared for it and waits there
// until the capture is over, so that its stack does not change while it is copied.

#include "qorcore/MinidumpFormat.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <ucontext.h>

class ThreadCapture {
public:
    static constexpr std::size_t kMaxThreads = 1024;

    enum State : int {
        Pending = 0,  // signalled, no answer (yet)
        Captured = 1, // `context` and `stackPointer` hold the thread's registers
        Gone = 2,     // the thread ended before it could be signalled
    };

    struct Slot {
        std::atomic<pid_t> tid;
        std::atomic<int> state;
        std::uint64_t stackPointer;
        Minidump::ContextAmd64 context;
    };

    // The signal sent to each thread. Real-time, so that it is queued and never merged.
    static int CaptureSignal();

    // Installs the capture signal's handler for `instance` (outside a signal handler).
    // A capture signal that this class did not send goes to the handler installed before.
    static bool Install(ThreadCapture* instance);
    static void Uninstall();

    // Lists the threads of the process and stops each one but the caller, whose registers
    // are taken from `self`. Waits at most `timeoutMs` for the others to answer.
    void Suspend(const ucontext_t& self, unsigned timeoutMs);
    // Lets the stopped threads go on.
    void Resume();

    std::size_t Count() const { return m_count; }
    const Slot& At(std::size_t i) const { return m_slots[i]; }

    // A thread that crashes while another one writes a dump leaves its crash context here
    // before it waits, so that the dump shows where it failed rather than where it waits.
    static void PublishCrashContext(pid_t tid, const ucontext_t* context);
    static void WithdrawCrashContext(pid_t tid);

    static void ConvertContext(const ucontext_t& from, Minidump::ContextAmd64& to);

private:
    static void OnCaptureSignal(int signal, siginfo_t* info, void* context);
    void ListThreads();
    Slot* FindSlot(pid_t tid);

    Slot m_slots[kMaxThreads];
    std::size_t m_count = 0;
    std::atomic<int> m_active{0};
    std::atomic<int> m_answers{0};
    char m_directoryBuffer[8192];
};
