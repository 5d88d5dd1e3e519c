/*
 * Stops the process's other threads with a realtime signal so that their registers and stacks hold
 * still for a dump. Suspend lists the threads, signals them and waits; a signalled thread enters
 * OnCaptureSignal, fills its slot, adds itself to m_answers and sleeps until Resume clears
 * m_active. Install has to come before Suspend, and Resume after it. A thread that already waits
 * with a crash of its own can publish that context, which is then recorded instead of the
 * signal's.
 */
#include "qorcore/ThreadCapture.h"

#include "qorcore/SignalSafe.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<ThreadCapture*> g_instance{nullptr};
struct sigaction g_previous{};
bool g_installed = false;

// Crash contexts of threads that wait for another thread's dump (see PublishCrashContext).
constexpr std::size_t kMaxPublished = 64;
// An entry is free at tid 0, being filled at -1, and readable once it holds a real thread id.
struct Published {
    std::atomic<pid_t> tid;
    std::atomic<const ucontext_t*> context;
};
Published g_published[kMaxPublished];

const ucontext_t* FindPublished(pid_t tid)
{
    for (auto& p : g_published) {
        // Pairs with the release store of tid in PublishCrashContext: whoever sees the id also
        // sees its context.
        if (p.tid.load(std::memory_order_acquire) == tid)
            return p.context.load(std::memory_order_acquire);
    }
    return nullptr;
}

// The record getdents64 writes; the name runs on past its one declared byte, within recordLength.
struct LinuxDirent64 {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short recordLength;
    unsigned char type;
    char name[1];
};

} // namespace

int ThreadCapture::CaptureSignal()
{
    return SIGRTMAX - 2;
}

bool ThreadCapture::Install(ThreadCapture* instance)
{
    // Done even when the handler is already in place, so a second Install just redirects captures
    // to the new instance.
    g_instance.store(instance);
    if (g_installed)
        return true;
    struct sigaction action{};
    action.sa_sigaction = &ThreadCapture::OnCaptureSignal;
    // SA_ONSTACK uses a thread's alternate stack if it has one; SA_RESTART resumes restartable
    // system calls that the capture interrupted.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(CaptureSignal(), &action, &g_previous) != 0)
        return false;
    g_installed = true;
    return true;
}

void ThreadCapture::Uninstall()
{
    if (!g_installed)
        return;
    struct sigaction current{};
    sigaction(CaptureSignal(), nullptr, &current);
    // A handler that someone installed later stays; putting g_previous back would remove theirs.
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &ThreadCapture::OnCaptureSignal)
        sigaction(CaptureSignal(), &g_previous, nullptr);
    g_installed = false;
    g_instance.store(nullptr);
}

// Only the pointer is kept, so the context must live until WithdrawCrashContext. With all entries
// taken nothing is published, and the capture falls back to the signal's context.
void ThreadCapture::PublishCrashContext(pid_t tid, const ucontext_t* context)
{
    for (auto& p : g_published) {
        pid_t expected = 0;
        if (p.tid.compare_exchange_strong(expected, -1)) {
            p.context.store(context, std::memory_order_release);
            p.tid.store(tid, std::memory_order_release);
            return;
        }
    }
}

void ThreadCapture::WithdrawCrashContext(pid_t tid)
{
    for (auto& p : g_published) {
        if (p.tid.load() == tid) {
            // Cleared before the entry is freed; a reader that matched the id in between gets null
            // and uses the signal's context.
            p.context.store(nullptr);
            p.tid.store(0);
        }
    }
}

void ThreadCapture::ConvertContext(const ucontext_t& from, Minidump::ContextAmd64& to)
{
    std::memset(&to, 0, sizeof to);
    const greg_t* g = from.uc_mcontext.gregs;
    to.contextFlags = Minidump::kContextControl | Minidump::kContextInteger | Minidump::kContextSegments;
    // Three 16-bit selectors packed in one register value: 0x000300020001 gives cs 1, gs 2 and fs
    // 3.
    std::uint64_t csgsfs = std::uint64_t(g[REG_CSGSFS]);
    to.cs = std::uint16_t(csgsfs & 0xFFFF);
    to.gs = std::uint16_t((csgsfs >> 16) & 0xFFFF);
    to.fs = std::uint16_t((csgsfs >> 32) & 0xFFFF);
    to.eflags = std::uint32_t(g[REG_EFL]);
    to.rax = std::uint64_t(g[REG_RAX]);
    to.rcx = std::uint64_t(g[REG_RCX]);
    to.rdx = std::uint64_t(g[REG_RDX]);
    to.rbx = std::uint64_t(g[REG_RBX]);
    to.rsp = std::uint64_t(g[REG_RSP]);
    to.rbp = std::uint64_t(g[REG_RBP]);
    to.rsi = std::uint64_t(g[REG_RSI]);
    to.rdi = std::uint64_t(g[REG_RDI]);
    to.r8 = std::uint64_t(g[REG_R8]);
    to.r9 = std::uint64_t(g[REG_R9]);
    to.r10 = std::uint64_t(g[REG_R10]);
    to.r11 = std::uint64_t(g[REG_R11]);
    to.r12 = std::uint64_t(g[REG_R12]);
    to.r13 = std::uint64_t(g[REG_R13]);
    to.r14 = std::uint64_t(g[REG_R14]);
    to.r15 = std::uint64_t(g[REG_R15]);
    to.rip = std::uint64_t(g[REG_RIP]);
    // Without saved floating-point state the flag stays unset, so the zeros are not taken for
    // register values.
    if (from.uc_mcontext.fpregs) {
        static_assert(sizeof(*from.uc_mcontext.fpregs) == sizeof to.fltSave);
        std::memcpy(to.fltSave, from.uc_mcontext.fpregs, sizeof to.fltSave);
        to.mxCsr = from.uc_mcontext.fpregs->mxcsr;
        to.contextFlags |= Minidump::kContextFloatingPoint;
    }
}

// Uses the raw system call and a member buffer because opendir may allocate, which can deadlock
// after a crash inside the allocator. If the directory cannot be opened the list stays empty.
void ThreadCapture::ListThreads()
{
    m_count = 0;
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, m_directoryBuffer, sizeof m_directoryBuffer);
        if (n <= 0)
            break;
        for (long pos = 0; pos < n;) {
            auto* entry = reinterpret_cast<LinuxDirent64*>(m_directoryBuffer + pos);
            // Advanced before the checks below, so that a skipped entry cannot be read again
            // forever.
            pos += entry->recordLength;
            pid_t tid = 0;
            const char* c = entry->name;
            for (; *c >= '0' && *c <= '9'; ++c)
                tid = tid * 10 + (*c - '0');
            // "." and ".." stop at their first character and are skipped, while "412" builds 4,
            // 41, 412. Threads beyond kMaxThreads get no slot and keep running.
            if (*c != '\0' || tid <= 0 || m_count >= kMaxThreads)
                continue;
            Slot& slot = m_slots[m_count++];
            slot.tid.store(tid);
            slot.state.store(Pending);
            slot.stackPointer = 0;
        }
    }
    close(fd);
}

ThreadCapture::Slot* ThreadCapture::FindSlot(pid_t tid)
{
    for (std::size_t i = 0; i < m_count; ++i) {
        if (m_slots[i].tid.load(std::memory_order_relaxed) == tid)
            return &m_slots[i];
    }
    return nullptr;
}

void ThreadCapture::Suspend(const ucontext_t& self, unsigned timeoutMs)
{
    const pid_t selfTid = SignalSafe::ThreadId();
    const pid_t pid = getpid();
    ListThreads();
    m_answers.store(0);
    // Set after the slots are filled and before the first signal: a handler that finds 0 here
    // returns without answering.
    m_active.store(1, std::memory_order_release);

    int signalled = 0;
    for (std::size_t i = 0; i < m_count; ++i) {
        Slot& slot = m_slots[i];
        pid_t tid = slot.tid.load();
        if (tid == selfTid) {
            // The caller is not signalled, since it would sleep in the handler waiting for its own
            // Resume.
            ConvertContext(self, slot.context);
            slot.stackPointer = slot.context.rsp;
            slot.state.store(Captured);
        } else if (syscall(SYS_tgkill, pid, tid, CaptureSignal()) == 0) {
            ++signalled;
        } else {
            // Typically the thread ended after it was listed. It is not counted, so the wait below
            // expects no answer from it.
            slot.state.store(Gone);
        }
    }

    const std::uint64_t deadline = SignalSafe::MonotonicMilliseconds() + timeoutMs;
    for (;;) {
        int answers = m_answers.load(std::memory_order_acquire);
        if (answers >= signalled)
            break;
        std::uint64_t now = SignalSafe::MonotonicMilliseconds();
        // A thread that blocks the signal must not hang the dump: its slot stays Pending and the
        // capture goes on without it.
        if (now >= deadline)
            break;
        SignalSafe::FutexWait(&m_answers, answers, unsigned(deadline - now));
    }
}

void ThreadCapture::Resume()
{
    // Cleared before the wake-up; a thread woken first would still read 1 and go back to sleep.
    m_active.store(0, std::memory_order_release);
    SignalSafe::FutexWakeAll(&m_active);
}

void ThreadCapture::OnCaptureSignal(int signal, siginfo_t* info, void* context)
{
    // The interrupted code may be just about to read errno, which the calls here can change.
    const int savedErrno = errno;
    ThreadCapture* self = g_instance.load();
    const bool fromThisProcess = info && info->si_code == SI_TKILL && info->si_pid == getpid();
    if (!self || !fromThisProcess) {
        // Not a capture request: hand it to whoever had the signal before.
        if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction)
            g_previous.sa_sigaction(signal, info, context);
        else if (!(g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_handler != SIG_DFL
                 && g_previous.sa_handler != SIG_IGN)
            g_previous.sa_handler(signal);
        errno = savedErrno;
        return;
    }
    const pid_t tid = SignalSafe::ThreadId();
    // A request that arrives after its capture ended finds no active capture and is dropped.
    Slot* slot = self->m_active.load(std::memory_order_acquire) ? self->FindSlot(tid) : nullptr;
    // Only a Pending slot is filled, so a repeated signal cannot overwrite a finished capture.
    if (slot && slot->state.load() == Pending) {
        const ucontext_t* source = FindPublished(tid);
        if (!source)
            source = static_cast<const ucontext_t*>(context);
        ConvertContext(*source, slot->context);
        slot->stackPointer = slot->context.rsp;
        slot->state.store(Captured, std::memory_order_release);
        // Counted after the slot is complete, so once Suspend sees the number it can rely on the
        // registers behind it.
        self->m_answers.fetch_add(1, std::memory_order_acq_rel);
        SignalSafe::FutexWakeAll(&self->m_answers);
        // Stay here, so that the stack is not changed while it is copied into the dump.
        while (self->m_active.load(std::memory_order_acquire))
            SignalSafe::FutexWait(&self->m_active, 1, 200);
    }
    errno = savedErrno;
}
