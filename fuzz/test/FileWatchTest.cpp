// The file watch sees what the reporter's facade does not: opens, listings and changes
// made directly through the C library, judged where the path really leads. Each case
// runs one operation inside an input (as a fuzzer runs one) in a child process and
// checks whether it was a finding. A child ends with _exit: the sandbox is the parent's to
// remove at exit.

#include "FileWatch.h"
#include "FuzzSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <ostream>
#include <string>

extern std::function<void()> g_watchProbe;
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Allocations of this program, refused on a thread while it says so: a trapped system call
// is judged in a signal handler, which may have interrupted the allocator itself. Both ways
// to the heap are watched: operator new (below) and the C library's allocator, which code
// that never says "new" reaches too (strdup, realpath, opendir, the standard streams).
namespace {
// Volatile: the compiler takes malloc for a call that reads none of the program's memory, and
// would otherwise drop the store that refuses the allocation as dead.
thread_local volatile bool t_allocationRefused = false;

void RefuseAllocation()
{
    if (t_allocationRefused) {
        static constexpr char kMessage[] = "allocated where nothing may be allocated\n";
        (void)::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
        std::abort();
    }
}

void* Allocate(std::size_t size)
{
    RefuseAllocation();
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__has_feature)
#if !defined(__has_feature)
#define QOR_HAS_FEATURE(x) 0
#else
#define QOR_HAS_FEATURE(x) __has_feature(x)
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || QOR_HAS_FEATURE(address_sanitizer) ||             \
    QOR_HAS_FEATURE(thread_sanitizer)
#define QOR_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef QOR_SANITIZER_ALLOCATOR
// A sanitizer's allocator is the program's malloc: it tells of every allocation itself. Its
// runtime has the hook whichever compiler built it, but not every compiler ships its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*));
namespace {
void OnAllocation(const volatile void*, std::size_t)
{
    RefuseAllocation();
}
void OnRelease(const volatile void*) {}
// The runtime installs nothing unless both hooks are given.
[[maybe_unused]] const int g_allocationsWatched = __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease);
} // namespace
#else
// The C library's allocator under its own names, which the definitions below stand in front
// of for the whole process (the C library's own calls included).
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);

extern "C" void* malloc(std::size_t size) noexcept
{
    RefuseAllocation();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept
{
    RefuseAllocation();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* memory, std::size_t size) noexcept
{
    RefuseAllocation();
    return __libc_realloc(memory, size);
}
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    RefuseAllocation();
    return __libc_memalign(alignment, size);
}
extern "C" void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    RefuseAllocation();
    return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void** memory, std::size_t alignment, std::size_t size) noexcept
{
    RefuseAllocation();
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    *memory = __libc_memalign(alignment, size);
    return *memory ? 0 : ENOMEM;
}
#endif

void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept
{
    return operator new(size, nothrow);
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}

namespace {

namespace fs = std::filesystem;

// A directory beside the sandbox, made before it (the sandbox points TMPDIR inside).
const std::string& Outside()
{
    static const std::string outside = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qorfuzz-outside-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return fs::canonical(pattern).string();
    }();
    return outside;
}

std::string Root()
{
    return qorfuzz::Sandbox::Get().Root();
}

// The outside directory as a path from the sandbox root, worked out before any input
// (which asks about both).
const std::string& OutsideFromRoot()
{
    static const std::string path = fs::relative(Outside(), Root()).string();
    return path;
}

// Runs `operation` as the fuzzer runs an input.
void RunInput(std::function<void()> operation)
{
    g_watchProbe = std::move(operation);
    LLVMFuzzerTestOneInput(nullptr, 0);
    g_watchProbe = nullptr;
}

int OpenFor(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd >= 0)
        ::close(fd);
    return fd;
}

// A system call made by an instruction of this program, as code that bypasses the C
// library makes it: the kernel's result, or minus the error number.
long OwnSystemCall(long number, long a, long b, long c, long d = 0, long e = 0)
{
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
}

long Text(const std::string& path)
{
    return reinterpret_cast<long>(path.c_str());
}

void BindTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
}

int Walk(const std::string& path, int flags)
{
    return ::nftw(path.c_str(), [](const char*, const struct stat*, int, FTW*) { return 0; }, 8, flags);
}

int Glob(const std::string& pattern)
{
    glob_t found{};
    const int result = ::glob(pattern.c_str(), 0, nullptr, &found);
    ::globfree(&found);
    return result;
}

struct Case {
    const char* what;
    std::function<void()> operation;
    // The start of the finding's text; null when the operation is allowed.
    const char* finding;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.what;
}

class FileWatchTest : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite()
    {
        Outside();
        qorfuzz::Sandbox::Get();
        OutsideFromRoot();
    }
    static void TearDownTestSuite() { fs::remove_all(Outside()); }

    // Inside: a file and a link to the outside directory; outside: a file.
    void SetUp() override
    {
        fs::create_directories(Outside());
        qorfuzz::Sandbox::Get().Reset();
        qorfuzz::Sandbox::Get().Write("dumps/inside", "inside");
        fs::create_directory_symlink(Outside(), Root() + "/dumps/link");
        std::ofstream(Outside() + "/secret") << "secret";
    }
};

TEST_P(FileWatchTest, JudgesWhereThePathLeads)
{
    const Case& c = GetParam();
    if (c.finding)
        EXPECT_EXIT((RunInput(c.operation), ::_exit(0)), testing::KilledBySignal(SIGABRT),
                    std::string("==qorfuzz== FINDING: ") + c.finding);
    else
        EXPECT_EXIT((RunInput(c.operation), ::_exit(0)), testing::ExitedWithCode(0), "");
}

const Case kCases[] = {
    {"read outside", [] { OpenFor(Outside() + "/secret", O_RDONLY); }, "open outside the sandbox"},
    {"stream written outside", [] { std::ofstream(Outside() + "/new") << "x"; }, "fopen outside the sandbox"},
    {"read through a link inside", [] { OpenFor(Root() + "/dumps/link/secret", O_RDONLY); },
     "open outside the sandbox"},
    {"made through a link that leads nowhere yet",
     [] {
         fs::create_symlink(Outside() + "/not-yet", Root() + "/dumps/dangling");
         OpenFor(Root() + "/dumps/dangling", O_WRONLY | O_CREAT);
     },
     "open outside the sandbox"},
    {"climbing out with ..",
     [] { OpenFor(Root() + "/dumps/../" + OutsideFromRoot() + "/secret", O_RDONLY); },
     "open outside the sandbox"},
    {"listed outside", [] { ::closedir(::opendir(Outside().c_str())); }, "opendir outside the sandbox"},
    {"directory made outside", [] { ::mkdir((Outside() + "/made").c_str(), 0700); }, "mkdir outside the sandbox"},
    {"renamed out", [] { std::rename((Root() + "/dumps/inside").c_str(), (Outside() + "/moved").c_str()); },
     "rename \\(to\\) outside the sandbox"},
    {"removed outside", [] { ::unlink((Outside() + "/secret").c_str()); }, "unlink outside the sandbox"},
    // The standard library asks about the copy's place first.
    {"copied out", [] { fs::copy_file(Root() + "/dumps/inside", Outside() + "/copy"); }, "stat outside the sandbox"},
    {"a system file read", [] { OpenFor("/etc/passwd", O_RDONLY); }, "open outside the sandbox"},
    {"written inside", [] { OpenFor(Root() + "/dumps/inside", O_WRONLY | O_TRUNC); }, nullptr},
    {"made and renamed inside",
     [] {
         OpenFor(Root() + "/data/new", O_WRONLY | O_CREAT | O_EXCL);
         std::rename((Root() + "/data/new").c_str(), (Root() + "/data/renamed").c_str());
     },
     nullptr},
    // These act on the link, never on what it names.
    {"a link removed", [] { ::unlink((Root() + "/dumps/link").c_str()); }, nullptr},
    {"exclusive create at a link", [] { OpenFor(Root() + "/dumps/link", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW); },
     nullptr},
    {"random bytes read", [] { OpenFor("/dev/urandom", O_RDONLY); }, nullptr},

    // Temporary files, listings and walks.
    {"temporary file made outside",
     [] {
         std::string pattern = Outside() + "/made-XXXXXX";
         ::close(::mkstemp(pattern.data()));
     },
     "mkstemp outside the sandbox"},
    {"temporary directory made outside",
     [] {
         std::string pattern = Outside() + "/made-XXXXXX";
         ::mkdtemp(pattern.data());
     },
     "mkdtemp outside the sandbox"},
    {"temporary file made where the C library keeps them", [] { std::fclose(std::tmpfile()); },
     "tmpfile outside the sandbox"},
    {"temporary file made inside",
     [] {
         std::string pattern = Root() + "/data/made-XXXXXX";
         if (::mkstemp(pattern.data()) < 0)
             std::abort();
     },
     nullptr},
    {"scanned outside",
     [] {
         dirent** entries = nullptr;
         ::scandir(Outside().c_str(), &entries, nullptr, nullptr);
     },
     "scandir outside the sandbox"},
    {"a tree walked outside", [] { Walk(Outside(), FTW_PHYS); }, "nftw outside the sandbox"},
    {"a tree walked through a link inside", [] { Walk(Root() + "/dumps", 0); },
     "walking a directory tree outside the sandbox"},
    {"a tree walked inside, links not followed",
     [] {
         if (Walk(Root() + "/dumps", FTW_PHYS) != 0)
             std::abort();
     },
     nullptr},
    {"globbed outside", [] { Glob(Outside() + "/*"); }, "glob outside the sandbox"},
    {"globbed through a link inside", [] { Glob(Root() + "/dumps/*/secret"); }, "glob outside the sandbox"},

    // Owners, special files, sockets, attributes, times.
    {"owner changed outside", [] { ::chown((Outside() + "/secret").c_str(), ::getuid(), ::getgid()); },
     "chown outside the sandbox"},
    {"pipe made outside", [] { ::mkfifo((Outside() + "/pipe").c_str(), 0600); }, "mkfifo outside the sandbox"},
    {"node made outside", [] { ::mknod((Outside() + "/node").c_str(), S_IFIFO | 0600, 0); },
     "mknod outside the sandbox"},
    // Relative to the sandbox, where the process works: a socket's path is short.
    {"socket bound outside", [] { BindTo(OutsideFromRoot() + "/socket"); },
     "bind outside the sandbox"},
    {"socket bound inside", [] { BindTo("data/socket"); }, nullptr},
    {"attribute set outside", [] { ::setxattr((Outside() + "/secret").c_str(), "user.qor", "x", 1, 0); },
     "setxattr outside the sandbox"},
    {"times of a link changed outside", [] { ::lutimes((Outside() + "/secret").c_str(), nullptr); },
     "lutimes outside the sandbox"},
    {"times changed outside from a directory", [] { ::futimesat(AT_FDCWD, (Outside() + "/secret").c_str(), nullptr); },
     "futimesat outside the sandbox"},

    // Questions about a file.
    {"asked about outside",
     [] {
         struct stat status{};
         ::stat((Outside() + "/secret").c_str(), &status);
     },
     "stat outside the sandbox"},
    {"access asked outside", [] { ::access((Outside() + "/secret").c_str(), F_OK); }, "access outside the sandbox"},
    // Resolving a path asks about each of its components: what a confinement check must do.
    {"a path outside resolved", [] { (void)fs::weakly_canonical(Outside() + "/secret/../secret"); }, nullptr},
    {"a path outside resolved by the C library",
     [] { std::free(::realpath((Outside() + "/secret").c_str(), nullptr)); }, nullptr},
    {"zone data asked about",
     [] {
         struct stat status{};
         ::stat("/usr/share/zoneinfo/UTC", &status);
     },
     nullptr},

    // Who could replace a file inside is told by asking about each directory on the way to it.
    {"the directories on the way to the sandbox asked about",
     [] {
         struct stat status{};
         ::lstat("/", &status);
         ::lstat(fs::path(Root()).parent_path().c_str(), &status);
     },
     nullptr},
    {"a directory on the way to the sandbox opened to read",
     [] { OpenFor(fs::path(Root()).parent_path().string(), O_RDONLY); }, "open outside the sandbox"},

    // Raw system calls: through the C library's syscall(), and by an instruction of the program.
    {"raw openat outside", [] { ::syscall(SYS_openat, AT_FDCWD, (Outside() + "/secret").c_str(), O_RDONLY); },
     "raw system call openat outside the sandbox"},
    {"raw openat2 outside",
     [] {
         open_how how{};
         how.flags = O_RDONLY;
         ::syscall(SYS_openat2, AT_FDCWD, (Outside() + "/secret").c_str(), &how, sizeof how);
     },
     "raw system call openat2 outside the sandbox"},
    {"removed outside by the program's own system call",
     [] { OwnSystemCall(SYS_unlinkat, AT_FDCWD, Text(Outside() + "/secret"), 0); },
     "raw system call unlinkat outside the sandbox"},
    {"renamed out by the program's own system call",
     [] {
         OwnSystemCall(SYS_renameat2, AT_FDCWD, Text(Root() + "/dumps/inside"), AT_FDCWD, Text(Outside() + "/moved"));
     },
     "raw system call renameat2 \\(to\\) outside the sandbox"},
    {"made outside by the program's own system call",
     [] { OwnSystemCall(SYS_openat, AT_FDCWD, Text(Outside() + "/made"), O_WRONLY | O_CREAT, 0600); },
     "raw system call openat outside the sandbox"},
    // The leak checker lists its threads so, with every signal blocked: a trap would kill it.
    {"a directory listed by the program's own system call with every signal blocked",
     [] {
         sigset_t all;
         ::sigfillset(&all);
         ::sigprocmask(SIG_BLOCK, &all, nullptr);
         const long fd = OwnSystemCall(SYS_openat, AT_FDCWD, Text("/proc/self/task"), O_RDONLY | O_DIRECTORY);
         if (fd < 0)
             std::abort();
     },
     nullptr},
    {"made inside by the program's own system call",
     [] {
         const long fd = OwnSystemCall(SYS_openat, AT_FDCWD, Text(Root() + "/data/raw"), O_WRONLY | O_CREAT | O_EXCL,
                                       0600);
         if (fd < 0 || !fs::exists(Root() + "/data/raw"))
             std::abort();
         ::close(int(fd));
     },
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Operations, FileWatchTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.what;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// Outside an input (start-up, the fuzzer's own files) nothing is judged. Refusing to
// read outside turns a read there into a failure as not permitted, without a finding;
// a change there is still one, unless everything is refused.
TEST_F(FileWatchTest, JudgesOnlyInputsAndCanRefuseReading)
{
    EXPECT_GE(OpenFor(Outside() + "/secret", O_RDONLY), 0);
    EXPECT_EXIT(
        {
            qorfuzz::Sandbox::Get().RefuseReadingOutside();
            int fd = 0;
            int error = 0;
            RunInput([&] {
                fd = OpenFor(Outside() + "/secret", O_RDONLY);
                error = errno;
            });
            ::_exit(fd < 0 && error == EACCES ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            qorfuzz::Sandbox::Get().RefuseReadingOutside();
            RunInput([] { OpenFor(Outside() + "/secret", O_WRONLY); });
            ::_exit(0);
        },
        testing::KilledBySignal(SIGABRT), "==qorfuzz== FINDING: open outside the sandbox");
    // Refusing everything, a raw system call that the watch traps fails as the kernel
    // would have failed it.
    EXPECT_EXIT(
        {
            qorfuzz::FileWatch::Refuse(qorfuzz::FileWatch::Refusal::Everything);
            long result = 0;
            RunInput([&] {
                result = OwnSystemCall(SYS_openat, AT_FDCWD, Text(Outside() + "/made"), O_WRONLY | O_CREAT, 0600);
            });
            ::_exit(result == -EACCES && !fs::exists(Outside() + "/made") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The watch on allocations itself: each way to the heap trips it, the C library's own
// allocations too, and nothing else does.
TEST(AllocationWatch, TripsOnEveryWayToTheHeap)
{
    // Kept where the compiler cannot see it unused, so that no allocation is left out.
    static void* volatile kept = nullptr;
    const auto refused = [](auto allocate) {
        t_allocationRefused = true;
        allocate();
        t_allocationRefused = false;
        ::_exit(0);
    };
    const std::string message = "allocated where nothing may be allocated";
    EXPECT_EXIT(refused([] { kept = new int(1); }), testing::KilledBySignal(SIGABRT), message);
    EXPECT_EXIT(refused([] { kept = std::malloc(16); }), testing::KilledBySignal(SIGABRT), message);
    EXPECT_EXIT(refused([] { kept = std::calloc(4, 4); }), testing::KilledBySignal(SIGABRT), message);
    EXPECT_EXIT(refused([] { kept = std::realloc(nullptr, 16); }), testing::KilledBySignal(SIGABRT), message);
    // Inside the C library, which allocates the listing's state.
    EXPECT_EXIT(refused([] { kept = ::opendir("/"); }), testing::KilledBySignal(SIGABRT), message);
    EXPECT_EXIT(refused([] { kept = reinterpret_cast<void*>(::getpid()); }), testing::ExitedWithCode(0), "");
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "sanitizer build: the thread sanitizer's runtime calls no allocation hook for aligned_alloc";
#endif
    EXPECT_EXIT(refused([] { kept = std::aligned_alloc(64, 64); }), testing::KilledBySignal(SIGABRT), message);
}

// A trapped system call is judged and made without allocating, whether it is allowed,
// refused or a finding: the handler may have interrupted the allocator, or a thread
// holding its lock.
TEST_F(FileWatchTest, JudgesATrappedCallWithoutAllocating)
{
    const auto withoutAllocating = [](long number, long a, long b, long c, long d = 0, long e = 0) {
        t_allocationRefused = true;
        const long result = OwnSystemCall(number, a, b, c, d, e);
        t_allocationRefused = false;
        return result;
    };
    EXPECT_EXIT(
        {
            const std::string inside = Root() + "/data/raw";
            long result = -1;
            RunInput([&] {
                result = withoutAllocating(SYS_openat, AT_FDCWD, Text(inside), O_WRONLY | O_CREAT | O_EXCL, 0600);
            });
            ::_exit(result >= 0 && fs::exists(inside) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            const std::string from = Root() + "/dumps/inside";
            const std::string to = Root() + "/dumps/link/moved";
            RunInput([&] { withoutAllocating(SYS_renameat2, AT_FDCWD, Text(from), AT_FDCWD, Text(to)); });
            ::_exit(0);
        },
        testing::KilledBySignal(SIGABRT),
        "==qorfuzz== FINDING: raw system call renameat2 \\(to\\) outside the sandbox: '.*/link/moved' \\(leads to '.*/moved'\\)");
    EXPECT_EXIT(
        {
            qorfuzz::FileWatch::Refuse(qorfuzz::FileWatch::Refusal::Everything);
            // Through a link inside, so that the judge follows it.
            const std::string made = Root() + "/dumps/link/made";
            long result = 0;
            RunInput([&] {
                result = withoutAllocating(SYS_openat, AT_FDCWD, Text(made), O_WRONLY | O_CREAT, 0600);
            });
            ::_exit(result == -EACCES && !fs::exists(Outside() + "/made") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The trap leaves the process's speculation as its parent's: a kernel that restricts it for
// every filtered process would slow all the fuzzed code, to guard nothing.
TEST_F(FileWatchTest, LeavesSpeculationAsItWas)
{
    const auto speculation = [](const std::string& process) {
        std::ifstream status("/proc/" + process + "/status");
        std::string lines;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Speculation", 0) == 0)
                lines += line + "\n";
        return lines;
    };
    EXPECT_EQ(speculation("self"), speculation(std::to_string(::getppid())));
}

} // namespace
