// Crash handler tests. Every scenario that crashes or installs the handler runs in a
// forked child with core files off and a bounded lifetime; the parent checks how the
// child ended and what it left in its own temporary directories. The full validation of
// the dump format is done by the independent reader in the black-box tests; here a
// compact look at the header, the directory and the Exception and ThreadList streams.

#include "qorcore/AssertHooks.h"
#include "qorcore/CrashHandling.h"
#include "qorcore/MinidumpFormat.h"
#include "qorcore/TerminateHandling.h"
#include "qorcoreplatform/TFile.h"
#include "qorsys/QorvaneException.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/PlantedLinks.h"
#include "testsupport/TempDir.h"

#include "CrashOnDemand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

// Under AddressSanitizer the crash signals must reach the crash handler under test, not
// the sanitizer's own handlers; other builds never call this.
extern "C" const char* __asan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:handle_sigtrap=0:"
           "allow_user_segv_handler=1";
}


namespace {

struct ChildEnd {
    bool signaled = false;
    int signal = 0;
    int exitCode = -1;
};

// Runs `body` in a forked child (core files off, killed by SIGALRM after `seconds`) and
// waits for it at most a few seconds longer.
ChildEnd RunInChild(const std::function<void()>& body, unsigned seconds = 30)
{
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        alarm(seconds);
        try {
            body();
        } catch (...) {
            _exit(98);
        }
        _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 10);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child did not end in time";
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ChildEnd end;
    end.signaled = WIFSIGNALED(status);
    end.signal = end.signaled ? WTERMSIG(status) : 0;
    end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
}

// Header, directory, Exception stream and thread list of a dump; fails the test when
// they do not hold together.
struct DumpFacts {
    std::map<std::uint32_t, Minidump::Location> streams;
    std::uint32_t exceptionCode = 0;
    std::uint32_t exceptionThread = 0;
    std::uint64_t exceptionAddress = 0;
    std::map<std::uint32_t, Minidump::ContextAmd64> threads; // by thread id
    std::map<std::uint32_t, Minidump::MemoryDescriptor> stacks;
};

template <typename T>
T At(const std::string& bytes, std::uint64_t offset)
{
    if (offset + sizeof(T) > bytes.size())
        throw std::out_of_range("dump record at " + std::to_string(offset) + " lies outside the file");
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

DumpFacts ReadDumpFacts(const std::string& path)
{
    const std::string bytes = qortest::ReadFile(path);
    DumpFacts facts;
    auto header = At<Minidump::Header>(bytes, 0);
    EXPECT_EQ(header.signature, Minidump::kSignature);
    EXPECT_EQ(header.version & 0xFFFF, Minidump::kVersion);
    for (std::uint32_t i = 0; i < header.numberOfStreams; ++i) {
        auto entry = At<Minidump::Directory>(bytes, header.streamDirectoryRva + i * sizeof(Minidump::Directory));
        EXPECT_LE(std::uint64_t(entry.location.rva) + entry.location.dataSize, bytes.size());
        facts.streams[entry.streamType] = entry.location;
    }
    for (auto type : {Minidump::SystemInfoStream, Minidump::ThreadListStream, Minidump::ModuleListStream,
                      Minidump::MemoryListStream, Minidump::ExceptionStream})
        EXPECT_TRUE(facts.streams.count(type)) << "stream " << type << " missing";
    auto exception = At<Minidump::ExceptionStreamRecord>(bytes, facts.streams[Minidump::ExceptionStream].rva);
    facts.exceptionCode = exception.exceptionRecord.exceptionCode;
    facts.exceptionThread = exception.threadId;
    facts.exceptionAddress = exception.exceptionRecord.exceptionAddress;
    const std::uint32_t list = facts.streams[Minidump::ThreadListStream].rva;
    const auto count = At<std::uint32_t>(bytes, list);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto thread = At<Minidump::Thread>(bytes, list + 4 + i * sizeof(Minidump::Thread));
        facts.threads[thread.threadId] = At<Minidump::ContextAmd64>(bytes, thread.threadContext.rva);
        facts.stacks[thread.threadId] = thread.stack;
    }
    EXPECT_TRUE(facts.threads.count(facts.exceptionThread)) << "the crashing thread is not in the thread list";
    return facts;
}

class CrashHandlingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qortest::WriteFile(m_dir / "app.log", "{\"k\":\"open-log\"}\nline two\n");
    }

    TString Start()
    {
        return CrashHandling::StartupCrashHandler(TPath(m_dir / "tmp"), TPath(m_dir / "dumps"), TPath(m_dir / "app.log"),
                                                  CrashHandling::Options());
    }

    // Every file below the dump directory, relative to it.
    std::vector<std::string> DumpDirectoryFiles() const
    {
        std::vector<std::string> files;
        if (!fs::exists(m_dir / "dumps"))
            return files;
        for (auto& entry : fs::recursive_directory_iterator(m_dir.path() / "dumps"))
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), m_dir.path() / "dumps").string());
        std::sort(files.begin(), files.end());
        return files;
    }

    // The one dump the child left; fails when there is not exactly one.
    std::string OnlyDump() const
    {
        std::vector<std::string> dumps;
        for (auto& f : DumpDirectoryFiles())
            if (f.size() > 4 && f.substr(f.size() - 4) == ".dmp")
                dumps.push_back((m_dir.path() / "dumps" / f).string());
        EXPECT_EQ(dumps.size(), 1u) << "dumps found: " << dumps.size();
        return dumps.empty() ? std::string() : dumps.front();
    }

    qortest::TempDir m_dir;
};

TEST_F(CrashHandlingTest, NullWriteLeavesOneCompleteDumpAndLogCopyInTheCrashFolder)
{
    pid_t child = 0;
    ChildEnd end = RunInChild([&] {
        qortest::WriteFile(m_dir / "id", Start().toStdString());
        CrashOnDemand::NullWrite();
    });
    EXPECT_TRUE(end.signaled);
    EXPECT_EQ(end.signal, SIGSEGV);

    const std::string id = qortest::ReadFile(m_dir / "id");
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    const std::vector<std::string> files = DumpDirectoryFiles();
    ASSERT_EQ(files.size(), 2u);
    // <id>.crash/<program>.<pid>.dmp, the log copy beside it
    const std::string prefix = id + ".crash/qorcore_test.";
    ASSERT_EQ(files[0].rfind(prefix, 0), 0u) << files[0];
    const std::string pid = files[0].substr(prefix.size(), files[0].size() - prefix.size() - 4);
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << files[0];
    EXPECT_EQ(files[0], prefix + pid + ".dmp");
    child = pid_t(std::stoi(pid));
    EXPECT_EQ(files[1], prefix + pid + ".log");
    EXPECT_EQ(qortest::ReadFile(m_dir / ("dumps/" + files[1])), qortest::ReadFile(m_dir / "app.log"));
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp")) << "temporary files left behind";

    struct stat st{};
    ASSERT_EQ(stat((m_dir / ("dumps/" + files[0])).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((m_dir / ("dumps/" + id + ".crash")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    DumpFacts facts = ReadDumpFacts(m_dir / ("dumps/" + files[0]));
    EXPECT_EQ(facts.exceptionCode, std::uint32_t(SIGSEGV));
    EXPECT_EQ(facts.exceptionAddress, 0u);
    EXPECT_EQ(facts.exceptionThread, std::uint32_t(child)); // the main thread's id is the pid
}

// The handler's files are new files of its own: whatever someone put at their temporary
// names beforehand (here links to another file) is not written through.
TEST_F(CrashHandlingTest, TemporaryFilesAreNewAndNeverWrittenThroughALink)
{
    const qortest::PlantedLinks links(m_dir.path());
    ChildEnd end = RunInChild([&] {
        Start();
        const std::string pid = std::to_string(getpid());
        for (const char* suffix : {".dmp.tmp", ".log.tmp"})
            if (!links.At(m_dir / ("tmp/qorcore_test." + pid + suffix)))
                _exit(97);
        CrashOnDemand::NullWrite();
    });
    EXPECT_TRUE(end.signaled) << end.exitCode;
    EXPECT_TRUE(links.VictimUntouched());
    ReadDumpFacts(OnlyDump());
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
}

// A temporary dump directory that others may write to is not used: the dump is written
// beside the dump directory instead, in a directory of this account alone.
TEST_F(CrashHandlingTest, ATemporaryDirectoryOthersMayWriteIsNotUsed)
{
    fs::create_directory(m_dir / "tmp");
    fs::permissions(m_dir / "tmp", fs::perms::all | fs::perms::sticky_bit);
    ChildEnd end = RunInChild([&] {
        unsetenv("XDG_RUNTIME_DIR");
        Start();
        CrashOnDemand::NullWrite();
    });
    EXPECT_TRUE(end.signaled) << end.exitCode;
    ReadDumpFacts(OnlyDump());
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
    struct stat st{};
    ASSERT_EQ(lstat((m_dir / "dumps-temp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

struct CrashKind {
    const char* name;
    void (*crash)();
    int signal;
};

class CrashKindTest : public CrashHandlingTest, public ::testing::WithParamInterface<CrashKind> {};

TEST_P(CrashKindTest, EndsByItsSignalWithOneDumpNamingIt)
{
    const CrashKind kind = GetParam();
    ChildEnd end = RunInChild([&] {
        Start();
        kind.crash();
    });
    EXPECT_TRUE(end.signaled) << "exit code " << end.exitCode;
    EXPECT_EQ(end.signal, kind.signal);
    const std::string dump = OnlyDump();
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(ReadDumpFacts(dump).exceptionCode, std::uint32_t(kind.signal));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashKindTest,
    ::testing::Values(CrashKind{"Abort", [] { std::abort(); }, SIGABRT},
                      CrashKind{"StackOverflow", [] { CrashOnDemand::Recurse(0); }, SIGSEGV},
                      CrashKind{"IllegalInstruction", [] { __builtin_trap(); }, SIGILL},
                      CrashKind{"DivisionByZero", [] { CrashOnDemand::DivideByZero(); }, SIGFPE},
                      CrashKind{"Breakpoint", [] { asm volatile("int3"); }, SIGTRAP},
                      CrashKind{"BusError", [] { raise(SIGBUS); }, SIGBUS},
                      CrashKind{"UncaughtException", [] { std::thread([] { throw std::runtime_error("x"); }).join(); },
                                SIGABRT},
                      CrashKind{"FailedLogicAssertion",
                                [] {
                                    InitializeAssertHooks(true, true);
                                    ThrowLogicException("test/source", 7, TString(u"checked"));
                                },
                                SIGABRT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrashHandlingTest, ThreadsCrashingAtOnceLeaveOneDumpShowingEachFault)
{
    // Whether the other threads have faulted yet when the writer stops them depends on
    // scheduling, so the last check asks it of any one of several runs.
    bool otherFaultShown = false;
    for (int run = 0; run < 5; ++run) {
        fs::remove_all(m_dir / "dumps");
        ChildEnd end = RunInChild([&] {
            Start();
            CrashOnDemand::ThreadsFaultAtOnce(4);
        });
        EXPECT_EQ(end.signal, SIGSEGV);
        const std::string dump = OnlyDump();
        ASSERT_FALSE(dump.empty());
        DumpFacts facts = ReadDumpFacts(dump);
        if (!qortest::kSanitizerThreads) {
            EXPECT_EQ(facts.threads.size(), 5u);
            for (auto& [tid, stack] : facts.stacks)
                EXPECT_GT(stack.memory.dataSize, 0u) << "thread " << tid << " has no stack";
        }
        // A thread that faulted while another wrote the dump shows its own fault, not the
        // place where it waits: its instruction pointer is the crashing thread's.
        const std::uint64_t faultRip = facts.threads[facts.exceptionThread].rip;
        int atFault = 0;
        for (auto& [tid, context] : facts.threads)
            atFault += context.rip == faultRip;
        otherFaultShown = otherFaultShown || atFault >= 2;
    }
    if (!qortest::kSanitizerThreads) {
        EXPECT_TRUE(otherFaultShown) << "no run showed a second faulting thread at its fault";
    }
}

TEST_F(CrashHandlingTest, RequestedDumpLeavesTheProcessAndItsThreadsRunning)
{
    ChildEnd end = RunInChild([&] {
        Start();
        std::mutex mutex;
        std::condition_variable wake;
        bool go = false;
        std::atomic<int> finished{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return go; });
                finished.fetch_add(1);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!CrashHandling::WriteDump())
            _exit(3);
        TerminateHandling::qorvane_terminate(); // a second request replaces the first dump
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = true;
        }
        wake.notify_all();
        for (auto& t : threads)
            t.join();
        _exit(finished.load() == 2 ? 0 : 4);
    });
    EXPECT_FALSE(end.signaled) << "signal " << end.signal;
    EXPECT_EQ(end.exitCode, 0);
    const std::string dump = OnlyDump();
    ASSERT_FALSE(dump.empty());
    DumpFacts facts = ReadDumpFacts(dump);
    EXPECT_EQ(facts.exceptionCode, Minidump::kExceptionCodeDumpRequested);
    // The main thread and both workers; the log flush of the second request may
    // still have its short-lived sync thread running when the dump is taken.
    EXPECT_GE(facts.threads.size(), 3u);
    if (!qortest::kSanitizerThreads) {
        EXPECT_LE(facts.threads.size(), 4u);
    }
}

// What an earlier handler saw: written with plain system calls from inside the handler.
std::string g_markerPath;
char g_dumpPath[4096];

void Mark(const char* text)
{
    int fd = open(g_markerPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        ssize_t ignored = write(fd, text, strlen(text));
        (void)ignored;
        close(fd);
    }
}

void EarlierInfoHandler(int, siginfo_t*, void*)
{
    Mark(access(g_dumpPath, F_OK) == 0 ? "info-after-dump" : "info-before-dump");
}

void EarlierPlainHandler(int)
{
    Mark(access(g_dumpPath, F_OK) == 0 ? "plain-after-dump" : "plain-before-dump");
}

struct Earlier {
    const char* name;
    std::function<void(struct sigaction&)> set;
    const char* mark;
};

class EarlierHandlerTest : public CrashHandlingTest, public ::testing::WithParamInterface<Earlier> {};

TEST_P(EarlierHandlerTest, IsCalledAfterTheDumpAndTheProcessStillEndsBySignal)
{
    g_markerPath = m_dir / "marker";
    ChildEnd end = RunInChild([&] {
        struct sigaction earlier{};
        sigemptyset(&earlier.sa_mask);
        GetParam().set(earlier);
        sigaction(SIGSEGV, &earlier, nullptr);
        Start();
        std::strncpy(g_dumpPath, CrashHandling::GetDumpPath().ToUtf8().c_str(), sizeof g_dumpPath - 1);
        CrashOnDemand::NullWrite();
    });
    EXPECT_EQ(end.signal, SIGSEGV);
    EXPECT_FALSE(OnlyDump().empty());
    EXPECT_EQ(qortest::ReadFile(g_markerPath), GetParam().mark);
}

INSTANTIATE_TEST_SUITE_P(Handlers, EarlierHandlerTest,
                         ::testing::Values(Earlier{"SigInfo",
                                                   [](struct sigaction& a) {
                                                       a.sa_sigaction = &EarlierInfoHandler;
                                                       a.sa_flags = SA_SIGINFO;
                                                   },
                                                   "info-after-dump"},
                                           Earlier{"Plain", [](struct sigaction& a) { a.sa_handler = &EarlierPlainHandler; },
                                                   "plain-after-dump"},
                                           Earlier{"Ignored", [](struct sigaction& a) { a.sa_handler = SIG_IGN; }, ""},
                                           Earlier{"Default", [](struct sigaction& a) { a.sa_handler = SIG_DFL; }, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stand-in for a runtime with its own signal handling (a Java virtual machine): it
// repairs faults on its own guard page and reports any other fault, then aborts.
void* g_guardPage = nullptr;

void RuntimeHandler(int, siginfo_t* info, void*)
{
    if (info->si_addr == g_guardPage) {
        mprotect(g_guardPage, 4096, PROT_READ | PROT_WRITE);
        return;
    }
    Mark(access(g_dumpPath, F_OK) == 0 ? "report-after-dump;" : "report;");
    abort();
}

TEST_F(CrashHandlingTest, ForeignRuntimeHandlesItsOwnFaultsAndBothReportTheRest)
{
    g_markerPath = m_dir / "marker";
    ChildEnd end = RunInChild([&] {
        Start();
        std::strncpy(g_dumpPath, CrashHandling::GetDumpPath().ToUtf8().c_str(), sizeof g_dumpPath - 1);
        g_guardPage = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CrashHandling::InstallForeignSignalHandlers([] {
            struct sigaction runtime{}, seen{};
            runtime.sa_sigaction = &RuntimeHandler;
            runtime.sa_flags = SA_SIGINFO;
            sigemptyset(&runtime.sa_mask);
            sigaction(SIGSEGV, &runtime, &seen);
            // The runtime must not find the crash handler to chain back to.
            Mark(seen.sa_handler == SIG_DFL ? "saw-default;" : "saw-crash-handler;");
        });
        *static_cast<volatile int*>(g_guardPage) = 1; // the runtime's business
        Mark(access(g_dumpPath, F_OK) == 0 ? "dumped-too-early;" : "continued;");
        CrashOnDemand::NullWrite();
    });
    EXPECT_EQ(end.signal, SIGABRT);
    EXPECT_EQ(qortest::ReadFile(g_markerPath), "saw-default;continued;report;");
    const std::string dump = OnlyDump();
    ASSERT_FALSE(dump.empty());
    DumpFacts facts = ReadDumpFacts(dump);
    EXPECT_EQ(facts.exceptionCode, std::uint32_t(SIGSEGV)) << "the dump must tell the original fault";
    EXPECT_EQ(facts.exceptionAddress, 0u);
}

void MarkerTerminate()
{
    std::abort();
}

TEST_F(CrashHandlingTest, ShutdownPutsBackEarlierHandlersAndARestartGetsANewId)
{
    ChildEnd end = RunInChild([&] {
        struct sigaction earlier{};
        earlier.sa_handler = &EarlierPlainHandler;
        sigemptyset(&earlier.sa_mask);
        sigaction(SIGBUS, &earlier, nullptr);
        std::set_terminate(&MarkerTerminate);

        const TString first = Start();
        const TString second = Start();
        if (first == second || !CrashHandling::IsStarted())
            _exit(3);
        CrashHandling::ShutdownCrashHandler();
        struct sigaction now{};
        sigaction(SIGBUS, nullptr, &now);
        if (now.sa_handler != &EarlierPlainHandler || std::get_terminate() != &MarkerTerminate)
            _exit(4);
        sigaction(SIGSEGV, nullptr, &now);
        if (now.sa_handler != SIG_DFL || CrashHandling::IsStarted() || CrashHandling::WriteDump())
            _exit(5);
        _exit(0);
    });
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_TRUE(DumpDirectoryFiles().empty());
}

TEST(AssertHooksTest, FailedAssertionsAreThrownUnlessInstalledToCrash)
{
    EXPECT_THROW(ThrowLogicException("src", 1, TString(u"a")), LogicException);
    InitializeAssertHooks(false, true);
    EXPECT_THROW(ThrowLogicException("src", 2, TString(u"b")), LogicException);
    InitializeAssertHooks(true, true);
    DeinitializeAssertHooks();
    EXPECT_THROW(ThrowLogicException("src", 3, TString(u"c")), LogicException);
}

} // namespace
