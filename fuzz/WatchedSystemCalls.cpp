// Raw system calls as the file watch sees them (FileWatch.h): those made through the C
// library's syscall() by any code, judged by the process's own definition of syscall(),
// and those that create, change or remove a file made by a system-call instruction in the
// program's own code (the targets, the code under test and the runtimes linked into the
// program), which a seccomp filter traps: the kernel turns each into a SIGSYS, whose
// handler judges the call and then makes it through the C library, outside the program's
// code, where the filter lets it pass. Calls that only read or ask are not trapped: the
// sanitizers' runtimes make them by their own instructions, also in a thread that blocks
// every signal while the others stand still (the leak checker's), which a trap would kill.
// Programs that the process starts run with the filter too, but their code lies elsewhere
// and is not trapped.

#include "FileWatchJudge.h"
#include "FuzzSupport.h"

#include <fcntl.h>
#include <link.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

using qorfuzz::Allowed;
using qorfuzz::Use;

namespace {

using RawCall = long (*)(long, ...);

RawCall RealSyscall()
{
    static const RawCall real = qorfuzz::Next<RawCall>("syscall");
    return real;
}

// How a path-taking system call follows a link at the path's last component.
enum class Follows {
    Yes,
    No,
    UnlessAtFlag, // unless AT_SYMLINK_NOFOLLOW is in the argument `flags`
    IfAtFlag,     // only with AT_SYMLINK_FOLLOW in the argument `flags`
    AsOpen,       // as an open with the flags in the argument `flags`
};

// One path of a system call: the argument holding the directory descriptor it starts
// from (-1: the working directory) and the one holding the path.
struct PathArgument {
    int dirfd;
    int path;
};

struct PathCall {
    long number;
    const char* name;
    Use use; // Use::Read for an open: its flags tell (Follows::AsOpen)
    Follows follows;
    int flags; // the argument holding the flags, where `follows` needs them
    PathArgument first;
    PathArgument second; // path -1: none
    bool trapped;        // also trapped when made by the program's own code (an open only to write or create)
};

// Every system call of x86-64 that names a file by its path.
constexpr PathCall kPathCalls[] = {
    {SYS_open, "open", Use::Read, Follows::AsOpen, 1, {-1, 0}, {0, -1}, true},
    {SYS_openat, "openat", Use::Read, Follows::AsOpen, 2, {0, 1}, {0, -1}, true},
    {SYS_creat, "creat", Use::Change, Follows::Yes, 0, {-1, 0}, {0, -1}, true},
    {SYS_unlink, "unlink", Use::Change, Follows::No, 0, {-1, 0}, {0, -1}, true},
    {SYS_unlinkat, "unlinkat", Use::Change, Follows::No, 0, {0, 1}, {0, -1}, true},
    {SYS_rename, "rename", Use::Change, Follows::No, 0, {-1, 0}, {-1, 1}, true},
    {SYS_renameat, "renameat", Use::Change, Follows::No, 0, {0, 1}, {2, 3}, true},
    {SYS_renameat2, "renameat2", Use::Change, Follows::No, 0, {0, 1}, {2, 3}, true},
    {SYS_mkdir, "mkdir", Use::Change, Follows::No, 0, {-1, 0}, {0, -1}, true},
    {SYS_mkdirat, "mkdirat", Use::Change, Follows::No, 0, {0, 1}, {0, -1}, true},
    {SYS_rmdir, "rmdir", Use::Change, Follows::No, 0, {-1, 0}, {0, -1}, true},
    {SYS_link, "link", Use::Change, Follows::No, 0, {-1, 0}, {-1, 1}, true},
    {SYS_linkat, "linkat", Use::Change, Follows::IfAtFlag, 4, {0, 1}, {2, 3}, true},
    {SYS_symlink, "symlink", Use::Change, Follows::No, 0, {-1, 1}, {0, -1}, true},
    {SYS_symlinkat, "symlinkat", Use::Change, Follows::No, 0, {1, 2}, {0, -1}, true},
    {SYS_mknod, "mknod", Use::Change, Follows::No, 0, {-1, 0}, {0, -1}, true},
    {SYS_mknodat, "mknodat", Use::Change, Follows::No, 0, {0, 1}, {0, -1}, true},
    {SYS_truncate, "truncate", Use::Change, Follows::Yes, 0, {-1, 0}, {0, -1}, true},
    {SYS_chmod, "chmod", Use::Change, Follows::Yes, 0, {-1, 0}, {0, -1}, true},
    {SYS_fchmodat, "fchmodat", Use::Change, Follows::Yes, 0, {0, 1}, {0, -1}, true},
    {SYS_chown, "chown", Use::Change, Follows::Yes, 0, {-1, 0}, {0, -1}, true},
    {SYS_lchown, "lchown", Use::Change, Follows::No, 0, {-1, 0}, {0, -1}, true},
    {SYS_fchownat, "fchownat", Use::Change, Follows::UnlessAtFlag, 4, {0, 1}, {0, -1}, true},
    {SYS_utime, "utime", Use::Change, Follows::Yes, 0, {-1, 0}, {0, -1}, true},
    {SYS_utimes, "utimes", Use::Change, Follows::Yes, 0, {-1, 0}, {0, -1}, true},
    {SYS_futimesat, "futimesat", Use::Change, Follows::Yes, 0, {0, 1}, {0, -1}, true},
    {SYS_utimensat, "utimensat", Use::Change, Follows::UnlessAtFlag, 3, {0, 1}, {0, -1}, true},
    {SYS_setxattr, "setxattr", Use::Change, Follows::Yes, 0, {-1, 0}, {0, -1}, true},
    {SYS_lsetxattr, "lsetxattr", Use::Change, Follows::No, 0, {-1, 0}, {0, -1}, true},
    {SYS_removexattr, "removexattr", Use::Change, Follows::Yes, 0, {-1, 0}, {0, -1}, true},
    {SYS_lremovexattr, "lremovexattr", Use::Change, Follows::No, 0, {-1, 0}, {0, -1}, true},
    {SYS_stat, "stat", Use::Ask, Follows::Yes, 0, {-1, 0}, {0, -1}, false},
    {SYS_lstat, "lstat", Use::Ask, Follows::No, 0, {-1, 0}, {0, -1}, false},
    {SYS_newfstatat, "newfstatat", Use::Ask, Follows::UnlessAtFlag, 3, {0, 1}, {0, -1}, false},
    {SYS_statx, "statx", Use::Ask, Follows::UnlessAtFlag, 2, {0, 1}, {0, -1}, false},
    {SYS_access, "access", Use::Ask, Follows::Yes, 0, {-1, 0}, {0, -1}, false},
    {SYS_faccessat, "faccessat", Use::Ask, Follows::Yes, 0, {0, 1}, {0, -1}, false},
    {SYS_faccessat2, "faccessat2", Use::Ask, Follows::UnlessAtFlag, 3, {0, 1}, {0, -1}, false},
    {SYS_readlink, "readlink", Use::Ask, Follows::No, 0, {-1, 0}, {0, -1}, false},
    {SYS_readlinkat, "readlinkat", Use::Ask, Follows::No, 0, {0, 1}, {0, -1}, false},
    {SYS_getxattr, "getxattr", Use::Read, Follows::Yes, 0, {-1, 0}, {0, -1}, false},
    {SYS_lgetxattr, "lgetxattr", Use::Read, Follows::No, 0, {-1, 0}, {0, -1}, false},
    {SYS_listxattr, "listxattr", Use::Read, Follows::Yes, 0, {-1, 0}, {0, -1}, false},
    {SYS_llistxattr, "llistxattr", Use::Read, Follows::No, 0, {-1, 0}, {0, -1}, false},
};

// The calls that take their path another way, all trapped: openat2 (its flags in a
// structure the filter cannot read), and binding or connecting a Unix-domain socket (the
// path in its address).
constexpr long kOtherTrappedCalls[] = {SYS_openat2, SYS_bind, SYS_connect};

bool FollowsFor(const PathCall& call, const long arguments[6])
{
    const long flags = arguments[call.flags];
    switch (call.follows) {
    case Follows::Yes:
        return true;
    case Follows::No:
        return false;
    case Follows::UnlessAtFlag:
        return !(flags & AT_SYMLINK_NOFOLLOW);
    case Follows::IfAtFlag:
        return (flags & AT_SYMLINK_FOLLOW) != 0;
    case Follows::AsOpen:
        return qorfuzz::OpenFollows(int(flags));
    }
    return true;
}

// One path of a raw call judged; `which` tells which of two it is in a finding.
bool PathAllowed(const char* call, const char* which, const PathArgument& at, const long arguments[6], Use use,
                 bool follows)
{
    if (at.path < 0)
        return true;
    qorfuzz::FixedText<64> operation("raw system call ");
    operation.Append(call).Append(which);
    const int dirfd = at.dirfd < 0 ? AT_FDCWD : int(arguments[at.dirfd]);
    return Allowed(operation.CString(), dirfd, reinterpret_cast<const char*>(arguments[at.path]), use, follows);
}

// Whether the raw system call `number` may go on (as Allowed judges each of its paths).
// Allocates nothing and takes no lock, as the handler of a trapped call must not.
bool RawCallAllowed(long number, const long arguments[6])
{
    if (!qorfuzz::Judges())
        return true;
    qorfuzz::SocketPathText socket;
    switch (number) {
    case SYS_openat2: {
        const auto* how = reinterpret_cast<const open_how*>(arguments[2]);
        const int flags = how ? int(how->flags) : 0;
        return Allowed("raw system call openat2", int(arguments[0]), reinterpret_cast<const char*>(arguments[1]),
                       qorfuzz::UseOfOpen(flags), qorfuzz::OpenFollows(flags));
    }
    case SYS_bind:
        qorfuzz::SocketPathOf(reinterpret_cast<const void*>(arguments[1]), std::size_t(arguments[2]), socket);
        return Allowed("raw system call bind", AT_FDCWD, socket.CString(), Use::Change, false);
    case SYS_connect:
        qorfuzz::SocketPathOf(reinterpret_cast<const void*>(arguments[1]), std::size_t(arguments[2]), socket);
        return Allowed("raw system call connect", AT_FDCWD, socket.CString(), Use::Read, true);
    }
    for (const PathCall& call : kPathCalls) {
        if (call.number != number)
            continue;
        const Use use = call.follows == Follows::AsOpen ? qorfuzz::UseOfOpen(int(arguments[call.flags])) : call.use;
        const bool follows = FollowsFor(call, arguments);
        const bool two = call.second.path >= 0;
        return PathAllowed(call.name, two ? " (from)" : "", call.first, arguments, use, follows) &&
               PathAllowed(call.name, " (to)", call.second, arguments, use, false);
    }
    return true;
}

// The program's own code: the executable segments of the program (the first object
// loaded), as [start, end).
struct CodeRange {
    std::uint64_t start = UINT64_MAX;
    std::uint64_t end = 0;
};

CodeRange ProgramCode()
{
    CodeRange range;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& code = *static_cast<CodeRange*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X))
                    continue;
                code.start = std::min<std::uint64_t>(code.start, info->dlpi_addr + segment.p_vaddr);
                code.end = std::max<std::uint64_t>(code.end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
            }
            return 1; // the program only
        },
        &range);
    return range;
}

// The filter: a watched call made from inside `code` is trapped, everything else passes;
// open and openat only when they write or create.
std::vector<sock_filter> Filter(const CodeRange& code)
{
    constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
    constexpr std::uint32_t kNumber = offsetof(seccomp_data, nr);
    // 64-bit values as two 32-bit halves (little-endian).
    constexpr std::uint32_t kLow = offsetof(seccomp_data, instruction_pointer);
    constexpr std::uint32_t kHigh = kLow + 4;
    const auto argument = [](int i) { return std::uint32_t(offsetof(seccomp_data, args) + 8 * i); };
    const auto low = [](std::uint64_t v) { return std::uint32_t(v); };
    const auto high = [](std::uint64_t v) { return std::uint32_t(v >> 32); };
    // (O_TMPFILE holds O_DIRECTORY, which a listing has too.)
    constexpr std::uint32_t kWrites = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | (O_TMPFILE & ~O_DIRECTORY);

    std::vector<long> trapped(std::begin(kOtherTrappedCalls), std::end(kOtherTrappedCalls));
    for (const PathCall& call : kPathCalls)
        if (call.trapped && call.follows != Follows::AsOpen)
            trapped.push_back(call.number);

    // Jumps go forward only, by the number of instructions they skip: each is written
    // with the index of its target and turned into that count at the end.
    std::vector<sock_filter> filter;
    struct Jump {
        std::size_t at;
        std::size_t ifTrue;
        std::size_t ifFalse;
    };
    std::vector<Jump> jumps;
    const auto load = [&](std::uint32_t offset) { filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); };
    const auto jump = [&](std::uint16_t test, std::uint32_t value, std::size_t ifTrue, std::size_t ifFalse) {
        jumps.push_back({filter.size(), ifTrue, ifFalse});
        filter.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0));
    };
    const auto next = [&] { return filter.size() + 1; };
    // Where the blocks below start, known once their sizes are: the open checks, the check
    // of the instruction pointer, and the two returns.
    const std::size_t openCheck = 3 + 2 + trapped.size() + 1;
    const std::size_t openatCheck = openCheck + 2;
    const std::size_t codeCheck = openatCheck + 2;
    const std::size_t trap = codeCheck + 10;
    const std::size_t pass = trap + 1;

    load(kArch);
    jump(BPF_JEQ, AUDIT_ARCH_X86_64, next(), pass);
    load(kNumber);
    jump(BPF_JEQ, SYS_open, openCheck, next());
    jump(BPF_JEQ, SYS_openat, openatCheck, next());
    for (const long number : trapped)
        jump(BPF_JEQ, std::uint32_t(number), codeCheck, next());
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    load(argument(1)); // open's flags
    jump(BPF_JSET, kWrites, codeCheck, pass);
    load(argument(2)); // openat's flags
    jump(BPF_JSET, kWrites, codeCheck, pass);
    // Inside [start, end): not below start, and below end.
    load(kHigh);
    jump(BPF_JGE, high(code.start), next(), pass);
    jump(BPF_JGT, high(code.end), pass, next());
    jump(BPF_JEQ, high(code.start), next(), codeCheck + 6);
    load(kLow);
    jump(BPF_JGE, low(code.start), next(), pass);
    load(kHigh);
    jump(BPF_JEQ, high(code.end), next(), trap);
    load(kLow);
    jump(BPF_JGE, low(code.end), pass, trap);
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    if (filter.size() != pass + 1)
        qorfuzz::Finding("the file watch's seccomp filter is laid out wrong");
    for (const Jump& j : jumps) {
        filter[j.at].jt = std::uint8_t(j.ifTrue - j.at - 1);
        filter[j.at].jf = std::uint8_t(j.ifFalse - j.at - 1);
    }
    return filter;
}

// A trapped call: judged, then made through the C library (or failed with EACCES), its
// result handed back as the kernel would have.
void OnTrappedCall(int, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const long arguments[6] = {registers[REG_RDI], registers[REG_RSI], registers[REG_RDX],
                               registers[REG_R10], registers[REG_R8],  registers[REG_R9]};
    long result = -EACCES;
    if (RawCallAllowed(info->si_syscall, arguments)) {
        result = RealSyscall()(info->si_syscall, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                               arguments[5]);
        if (result == -1)
            result = -errno;
    }
    registers[REG_RAX] = result;
    errno = savedErrno;
}

} // namespace

namespace qorfuzz {

long SystemCall(long number, long a, long b, long c, long d)
{
    return RealSyscall()(number, a, b, c, d);
}

void TrapRawSystemCalls()
{
    static bool trapping = false;
    if (trapping)
        return;
    RealSyscall();
    struct sigaction action{};
    action.sa_sigaction = OnTrappedCall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    const CodeRange code = ProgramCode();
    std::vector<sock_filter> filter = Filter(code);
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Without new privileges (the filter needs it): nothing here runs programs that gain any.
    // Without the speculation mitigations that a kernel may otherwise impose on a filtered
    // process for good (store bypass and indirect branches restricted): they would slow
    // every instruction of the fuzzed code, and the filter guards no secret.
    if (code.start >= code.end || ::sigaction(SIGSYS, &action, nullptr) != 0 ||
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        RealSyscall()(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_SPEC_ALLOW,
                      &program) != 0)
        Finding(std::string("the file watch cannot trap raw system calls: ") + std::strerror(errno));
    trapping = true;
}

} // namespace qorfuzz

// Any code's call through the C library's syscall(): the arguments a path-taking call
// has, judged; every other call passes through untouched. Six arguments are taken
// whatever the call has, as the C library's own syscall() does: reading past those given
// is no fault of the caller's, so the address sanitizer does not look.
extern "C" __attribute__((no_sanitize_address)) long syscall(long number, ...) noexcept
{
    va_list list;
    va_start(list, number);
    long arguments[6];
    for (long& argument : arguments)
        argument = va_arg(list, long);
    va_end(list);
    if (!RawCallAllowed(number, arguments))
        return -1;
    return RealSyscall()(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
}
