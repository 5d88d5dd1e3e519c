#include "qorcore/CrashHandling.h"

#include "qorcore/MinidumpWriter.h"
#include "qorcore/PathUtils.h"
#include "qorcore/ProcessMaps.h"
#include "qorcore/SignalSafe.h"
#include "qorcore/TerminateHandling.h"
#include "qorcore/ThreadCapture.h"
#include "qorcoreplatform/TLogChannel.h"
#include "qorcoreplatform/TLogger.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/OwnerOnlyFiles.h"
#include "qorsys/TFormat.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace CrashHandling {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// Large enough for the dump writer and for a runtime's own crash report that runs on it.
constexpr std::size_t kAltStackSize = 1024 * 1024;
// How long the other threads get to answer the capture signal.
constexpr unsigned kCaptureTimeoutMs = 2000;
// A log bigger than this is copied only up to here.
constexpr std::uint64_t kMaxLogCopyBytes = 256ull * 1024 * 1024;
constexpr std::size_t kPathCapacity = PATH_MAX + 128;

// Everything the signal handler needs, prepared at start in a mapping of its own.
struct CrashState {
    ProcessMaps maps;
    ThreadCapture threads;
    MinidumpWriter writer;
    char tempDirectory[kPathCapacity];
    char crashDirectory[kPathCapacity];
    char program[NAME_MAX + 1];
    // The log copied beside a dump: logPaths[logPathIndex]. A rotation of that log
    // writes the new file's path into the other slot and then switches the index, so
    // the signal handler always reads a whole path.
    char logPaths[2][kPathCapacity];
    std::atomic<int> logPathIndex;
    char tempPath[kPathCapacity];
    char finalPath[kPathCapacity];
    char logTempPath[kPathCapacity];
    char logFinalPath[kPathCapacity];
    char staging[kPathCapacity];
};

// The handlers around ours for one signal.
struct Chain {
    struct sigaction previous; // installed before ours: called after the dump is written
    struct sigaction foreign;  // installed by a runtime later: asked first
    bool hasForeign;
};

// A thread that handed a signal to a foreign handler keeps the original here, so that a
// dump written further down (at the abort that ends the runtime's report) tells it.
struct Delegation {
    std::atomic<pid_t> tid;
    int signal;
    siginfo_t info;
    const ucontext_t* context;
};
constexpr std::size_t kMaxDelegations = 64;

CrashState* g_state = nullptr;
std::atomic<bool> g_started{false};
// The thread that writes a dump now. After a crash dump it stays set until the process ends.
std::atomic<pid_t> g_owner{0};
Chain g_chain[NSIG];
Delegation g_delegations[kMaxDelegations];

// Start-up state, touched only outside signal handlers under g_mutex.
std::mutex g_mutex;
TString g_correlationId;
TPath g_dumpDirectory;
TString g_program;
void* g_altStack = nullptr;
stack_t g_previousAltStack{};
bool g_altStackInstalled = false;

bool IsFunction(const struct sigaction& action)
{
    if (action.sa_flags & SA_SIGINFO)
        return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

bool SameHandler(const struct sigaction& a, const struct sigaction& b)
{
    if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO))
        return false;
    return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

void CallHandler(const struct sigaction& action, int signal, siginfo_t* info, void* context)
{
    if (action.sa_flags & SA_SIGINFO) {
        if (action.sa_sigaction)
            action.sa_sigaction(signal, info, context);
    } else if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
        action.sa_handler(signal);
    }
}

// Ends the process by `signal` with its default action, as if no handler had been there.
[[noreturn]] void DieBySignal(int signal)
{
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    syscall(SYS_tgkill, getpid(), SignalSafe::ThreadId(), signal);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    // Only reached when the signal could not end the process.
    _exit(128 + signal);
}

Delegation* FindDelegation(pid_t tid)
{
    for (auto& d : g_delegations) {
        if (d.tid.load(std::memory_order_acquire) == tid)
            return &d;
    }
    return nullptr;
}

Delegation* BeginDelegation(pid_t tid, int signal, const siginfo_t* info, const ucontext_t* context)
{
    for (auto& d : g_delegations) {
        pid_t expected = 0;
        if (d.tid.compare_exchange_strong(expected, -1)) {
            d.signal = signal;
            if (info)
                d.info = *info;
            else
                d.info = siginfo_t{};
            d.context = context;
            d.tid.store(tid, std::memory_order_release);
            return &d;
        }
    }
    return nullptr;
}

void EndDelegation(Delegation* d)
{
    if (d)
        d->tid.store(0, std::memory_order_release);
}

bool IsFaultSignal(int signal)
{
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGTRAP;
}

// Builds "<directory>/<program>.<pid><suffix>" into `out`.
bool BuildPath(char* out, const char* directory, const char* program, pid_t pid, const char* suffix)
{
    SignalSafe::Text text(out, kPathCapacity);
    text.Append(directory).Append("/").Append(program).Append(".").AppendDecimal(std::uint64_t(pid)).Append(suffix);
    return text.Complete();
}

// Writes the dump and the log copy and moves both into the crash folder. Runs in a signal
// handler (or with the other threads stopped): only async-signal-safe calls.
bool WriteDumpFiles(const MinidumpWriter::Exception& exception)
{
    CrashState& st = *g_state;
    const pid_t pid = getpid();
    if (!BuildPath(st.tempPath, st.tempDirectory, st.program, pid, ".dmp.tmp")
        || !BuildPath(st.finalPath, st.crashDirectory, st.program, pid, ".dmp"))
        return false;

    SignalSafe::MakeDirectories(st.tempDirectory);
    int fd = SignalSafe::CreateNewFile(st.tempPath);
    if (fd < 0)
        return false;
    st.maps.Read();
    st.threads.Suspend(*exception.context, kCaptureTimeoutMs);
    bool ok = st.writer.Write(fd, exception, st.maps, st.threads);
    st.threads.Resume();
    if (close(fd) != 0)
        ok = false;
    if (!ok || !SignalSafe::MakeDirectories(st.crashDirectory)) {
        unlink(st.tempPath);
        return false;
    }

    // The log goes into place before the dump, so that whoever finds the dump finds the log.
    const char* logPath = st.logPaths[st.logPathIndex.load(std::memory_order_acquire) & 1];
    if (logPath[0] && BuildPath(st.logTempPath, st.tempDirectory, st.program, pid, ".log.tmp")
        && BuildPath(st.logFinalPath, st.crashDirectory, st.program, pid, ".log")
        && SignalSafe::CopyFile(logPath, st.logTempPath, kMaxLogCopyBytes)
        && !SignalSafe::MoveFile(st.logTempPath, st.logFinalPath, st.staging, sizeof st.staging))
        unlink(st.logTempPath);

    if (!SignalSafe::MoveFile(st.tempPath, st.finalPath, st.staging, sizeof st.staging)) {
        unlink(st.tempPath);
        return false;
    }
    return true;
}

MinidumpWriter::Exception ExceptionOf(pid_t tid, int signal, const siginfo_t* info, const ucontext_t* context)
{
    MinidumpWriter::Exception e{};
    e.threadId = tid;
    e.code = std::uint32_t(signal);
    e.flags = info ? std::uint32_t(info->si_code) : 0;
    e.address = info && IsFaultSignal(signal) ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    e.context = context;
    return e;
}

// Takes the right to write a dump for the calling thread, waiting while another thread
// writes one. False when the calling thread holds it already.
bool ClaimWriter(pid_t tid, const ucontext_t* crashContext)
{
    // Published at once, before any wait, so that a capture that comes early finds it.
    if (crashContext)
        ThreadCapture::PublishCrashContext(tid, crashContext);
    for (;;) {
        pid_t owner = g_owner.load(std::memory_order_acquire);
        if (owner == tid)
            return false;
        if (owner == 0) {
            if (g_owner.compare_exchange_strong(owner, tid, std::memory_order_acq_rel))
                break;
            continue;
        }
        SignalSafe::FutexWait(&g_owner, owner, 1000);
    }
    if (crashContext)
        ThreadCapture::WithdrawCrashContext(tid);
    return true;
}

void ReleaseWriter()
{
    g_owner.store(0, std::memory_order_release);
    SignalSafe::FutexWakeAll(&g_owner);
}

void OnFatalSignal(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    auto* uc = static_cast<ucontext_t*>(context);
    const pid_t tid = SignalSafe::ThreadId();
    const Chain& chain = g_chain[signal];

    if (!g_started.load(std::memory_order_acquire) || !g_state) {
        CallHandler(chain.previous, signal, info, context);
        DieBySignal(signal);
    }

    Delegation* delegated = FindDelegation(tid);
    if (chain.hasForeign && !delegated) {
        // The runtime's handler first: it returns when the signal was its own business.
        Delegation* d = BeginDelegation(tid, signal, info, uc);
        CallHandler(chain.foreign, signal, info, context);
        EndDelegation(d);
        errno = savedErrno;
        return;
    }

    if (!ClaimWriter(tid, uc)) {
        // A fault inside the dump writer, or the abort after a dump already written.
        DieBySignal(signal);
    }
    if (delegated)
        WriteDumpFiles(ExceptionOf(tid, delegated->signal, &delegated->info, delegated->context));
    else
        WriteDumpFiles(ExceptionOf(tid, signal, info, uc));

    // The owner stays set: any other thread that crashes from now on waits for the end.
    CallHandler(chain.previous, signal, info, context);
    DieBySignal(signal);
}

void InstallOurs(int signal, struct sigaction* replaced)
{
    struct sigaction action{};
    action.sa_sigaction = &OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second fault while the dump is written ends the process at once, not in a loop.
    for (int s : kFatalSignals)
        sigaddset(&action.sa_mask, s);
    sigaction(signal, &action, replaced);
}

bool IsOurs(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == &OnFatalSignal;
}

void InstallAltStack()
{
    if (!g_altStack) {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        void* memory = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED)
            return;
        mprotect(memory, page, PROT_NONE); // a guard below the stack
        g_altStack = static_cast<char*>(memory) + page;
    }
    stack_t current{};
    sigaltstack(nullptr, &current);
    if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackSize)
        return; // the thread has a big enough one already
    stack_t ours{};
    ours.ss_sp = g_altStack;
    ours.ss_size = kAltStackSize;
    if (sigaltstack(&ours, &g_previousAltStack) == 0)
        g_altStackInstalled = true;
}

void RemoveAltStack()
{
    if (!g_altStackInstalled)
        return;
    stack_t current{};
    sigaltstack(nullptr, &current);
    if (current.ss_sp == g_altStack && !(current.ss_flags & SS_ONSTACK))
        sigaltstack(&g_previousAltStack, nullptr);
    g_altStackInstalled = false;
}

void CopyPath(char* out, const std::string& bytes, const char* what)
{
    if (bytes.size() + 1 > kPathCapacity - 64)
        throw TPath::Exception(TFormat(u"Crash handler: the %1 path is too long.", TString::fromUtf8(what)));
    SignalSafe::Text text(out, kPathCapacity);
    text.Append(bytes.data(), bytes.size());
}

// Guards the log path slots against two writers; the signal handler only reads them.
std::mutex g_logPathMutex;

void SetLogPathLocked(CrashState& st, const std::string& bytes)
{
    const int next = (st.logPathIndex.load(std::memory_order_relaxed) + 1) & 1;
    CopyPath(st.logPaths[next], bytes, "log");
    st.logPathIndex.store(next, std::memory_order_release);
}

// The copy beside a dump is of the file being written when the process crashed: when
// the log the handler was given rotates, the handler follows it to the new file.
void FollowLogRotation(const TPath& endedFile, const TPath& currentFile)
{
    std::lock_guard<std::mutex> lock(g_logPathMutex);
    // Once a dump is being written the path stays as the writer read it.
    if (!g_state || g_owner.load() != 0)
        return;
    CrashState& st = *g_state;
    if (endedFile.NativeBytes() != st.logPaths[st.logPathIndex.load(std::memory_order_relaxed) & 1])
        return;
    try {
        SetLogPathLocked(st, currentFile.NativeBytes());
    } catch (const std::exception&) {
        // A path too long to hold: the copy stays the ended file, the best there is.
    }
}

// Where dumps are written before they go into their crash folder: somewhere nobody else
// can read, replace or remove them meanwhile. That is `asked` when it is this account's
// own directory (made, 0700, when missing); otherwise, with a warning, a per-user one:
// in $XDG_RUNTIME_DIR or beside the dump directory, and at worst the crash folder itself.
TPath PrivateTemporaryDirectory(const TPath& asked, const TPath& dumpDirectory, const TPath& crashDirectory)
{
    std::vector<TPath> candidates{asked};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        candidates.push_back(TPath::FromNative(runtime) / TPath(u"crashdumps-temp"));
    candidates.push_back(dumpDirectory.Concat(u"-temp"));
    TPath chosen = crashDirectory;
    for (const TPath& candidate : candidates) {
        try {
            CreateDirectory(candidate);
        } catch (const QorvaneException&) {
            continue;
        }
        if (OwnerOnlyFiles::IsPrivateDirectory(candidate.NativeBytes().c_str())) {
            chosen = candidate;
            break;
        }
    }
    if (!(chosen == asked))
        LogMessage(TLog::Warn, TFormat(u"Crash handler: the temporary dump directory '%1' is not this account's own "
                                       u"(a directory of this user that no one else may write to); dumps are "
                                       u"written in '%2' first.",
                                       asked.NativeString(), chosen.NativeString()));
    return chosen;
}

// A dump outside a signal handler, with the calling thread's registers of this moment.
bool WriteDumpOfCallingThread(std::uint32_t code, bool keepWriter)
{
    if (!g_started.load(std::memory_order_acquire))
        return false;
    const pid_t tid = SignalSafe::ThreadId();
    if (!ClaimWriter(tid, nullptr))
        return false;
    ucontext_t context{};
    getcontext(&context);
    MinidumpWriter::Exception e{};
    e.threadId = tid;
    e.code = code;
    if (code == Minidump::kExceptionCodeDumpRequested)
        e.address = std::uint64_t(context.uc_mcontext.gregs[REG_RIP]);
    e.context = &context;
    const bool ok = WriteDumpFiles(e);
    if (!keepWriter)
        ReleaseWriter();
    return ok;
}

void Shutdown()
{
    if (!g_started.exchange(false))
        return;
    for (int s : kFatalSignals) {
        struct sigaction current{};
        sigaction(s, nullptr, &current);
        if (IsOurs(current))
            sigaction(s, g_chain[s].hasForeign ? &g_chain[s].foreign : &g_chain[s].previous, nullptr);
    }
    TerminateHandling::RemoveTerminateHook();
    ThreadCapture::Uninstall();
    RemoveAltStack();
}

} // namespace

TString StartupCrashHandler(const TPath& tempDumpDirectory, const TPath& dumpDirectory, const TPath& logPath,
                            const Options& options)
{
    (void)options; // 1, the only value, asks for what this handler writes
    std::lock_guard<std::mutex> lock(g_mutex);
    Shutdown();

    if (!g_state) {
        void* memory = mmap(nullptr, sizeof(CrashState), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED)
            throw QorvaneException(TString(u"Crash handler: cannot reserve its memory."));
        g_state = new (memory) CrashState();
        g_state->writer.CollectSystemFacts();
        TLog::AddRotationListener(&FollowLogRotation);
    }

    const TString id = TUUID::CreateUUID().ToString(TUUIDFormatCompact);
    const TPath crashDirectory = dumpDirectory / TPath(id + u".crash");
    // The crash folder itself is made only when a dump is written.
    try {
        CreateDirectory(dumpDirectory);
    } catch (const QorvaneException& e) {
        LogMessage(TLog::Warn, TFormat(u"Crash handler: %1", e.CollateMessagesForLog()));
    }
    const TPath tempDirectory = PrivateTemporaryDirectory(tempDumpDirectory, dumpDirectory, crashDirectory);
    CrashState& st = *g_state;
    CopyPath(st.tempDirectory, tempDirectory.NativeBytes(), "temporary dump directory");
    CopyPath(st.crashDirectory, crashDirectory.NativeBytes(), "dump directory");
    {
        std::lock_guard<std::mutex> logLock(g_logPathMutex);
        SetLogPathLocked(st, logPath.NativeBytes());
    }
    const TPath program = ExecutablePath().Filename();
    SignalSafe::Text(st.program, sizeof st.program).Append(program.NativeBytes().c_str());

    InstallAltStack();
    ThreadCapture::Install(&st.threads);
    for (int s : kFatalSignals) {
        g_chain[s] = Chain{};
        InstallOurs(s, &g_chain[s].previous);
    }
    TerminateHandling::InstallTerminateHook();

    g_correlationId = id;
    g_dumpDirectory = dumpDirectory;
    g_program = program.NativeString();
    g_started.store(true, std::memory_order_release);
    return id;
}

void ShutdownCrashHandler()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Shutdown();
}

bool IsStarted()
{
    return g_started.load();
}

TPath GetDumpPath()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_started.load())
        return TPath();
    return g_dumpDirectory / TPath(g_correlationId + u".crash")
           / TPath(TFormatVerbatim(u"%1.%2.dmp", g_program, qint64(getpid())));
}

bool WriteDump()
{
    return WriteDumpOfCallingThread(Minidump::kExceptionCodeDumpRequested, false);
}

bool WriteDumpBeforeAbort()
{
    // The owner stays set, so that the abort that follows writes no second dump.
    return WriteDumpOfCallingThread(SIGABRT, true);
}

void InstallForeignSignalHandlers(const std::function<void()>& install)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_started.load()) {
        install();
        return;
    }
    // Let the runtime see what was there before us, so that it does not chain back to us.
    struct sigaction before[NSIG]{};
    for (int s : kFatalSignals) {
        before[s] = g_chain[s].hasForeign ? g_chain[s].foreign : g_chain[s].previous;
        sigaction(s, &before[s], nullptr);
    }
    auto reinstall = [&] {
        for (int s : kFatalSignals) {
            struct sigaction now{};
            InstallOurs(s, &now);
            if (SameHandler(now, before[s]))
                continue;
            if (IsFunction(now)) {
                g_chain[s].foreign = now;
                g_chain[s].hasForeign = true;
            } else {
                // The runtime asked for the default action (or to ignore): honour it after the dump.
                g_chain[s].previous = now;
                g_chain[s].hasForeign = false;
            }
        }
    };
    try {
        install();
    } catch (...) {
        reinstall();
        throw;
    }
    reinstall();
}

} // namespace CrashHandling
