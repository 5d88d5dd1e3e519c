#pragma once
// Watches the file operations of a fuzz target's process while an input runs, below every
// library, whoever calls them (the reporter's file-system facade, the platform's files,
// the zip writer, the standard library, Qt, OpenSSL). Watched are exactly:
// - the C library's functions (WatchedCalls.cpp), each defined by the program and exported:
//   - opens: open, openat, creat, fopen, freopen, their 64-bit forms and the checked forms
//     __open_2, __openat_2 (and their 64-bit forms);
//   - temporary files: mkstemp, mkostemp, mkstemps, mkostemps, mkdtemp, tmpfile (and the
//     64-bit forms);
//   - listings: opendir, scandir, scandirat; nftw and ftw, with every entry of the walk;
//     glob, with every directory a match was found in (and the 64-bit forms);
//   - names: rename, renameat, renameat2, unlink, unlinkat, remove, rmdir, mkdir, mkdirat,
//     link, linkat, symlink, symlinkat, mkfifo, mkfifoat, mknod, mknodat, and bind and
//     connect of a Unix-domain socket with a path;
//   - changes: truncate (and truncate64), chmod, lchmod, fchmodat, chown, lchown, fchownat,
//     utime, utimes, lutimes, futimesat, utimensat, setxattr, lsetxattr, removexattr,
//     lremovexattr;
//   - questions about a file: stat, lstat, fstatat (and the 64-bit forms), statx, access,
//     faccessat, readlink, readlinkat;
// - raw system calls (WatchedSystemCalls.cpp, x86-64) that name a file by its path: open,
//   openat, openat2, creat, unlink, unlinkat, rename, renameat, renameat2, mkdir, mkdirat,
//   rmdir, link, linkat, symlink, symlinkat, mknod, mknodat, truncate, chmod, fchmodat,
//   chown, lchown, fchownat, utime, utimes, futimesat, utimensat, setxattr, lsetxattr,
//   removexattr, lremovexattr, bind and connect of a Unix-domain socket with a path, and
//   those that only ask about a file: stat, lstat, newfstatat, statx, access, faccessat,
//   faccessat2, readlink, readlinkat, getxattr, lgetxattr, listxattr, llistxattr. All of
//   them made through the C library's syscall(); made by a system-call instruction of the
//   program's own code (the targets, the code under test, the sanitizer and fuzzer
//   runtimes linked in), those that create, change or remove a file (open and openat
//   only to write or create, openat2 whatever it does), bind or connect, which a seccomp
//   filter traps. The others are left to pass: the sanitizers' runtimes read and ask by
//   their own instructions, also in a thread that blocks every signal (the leak checker's),
//   which a trap would kill. A trapped call is judged in the handler of the trap, which
//   may have interrupted the allocator or a thread holding a lock: every judgement
//   allocates nothing and takes no lock.
// Not watched: what the C library does inside its own functions (each is judged where it
// is called), operations on a descriptor (judged when it was opened), resolving a path to
// find where it leads (realpath, std::filesystem's canonical and weakly_canonical, whose
// questions about each component are what a confinement check must ask), and the
// programs the process starts.
//
// Each path is judged where it really leads: the existing part of it resolved (links and
// "..") and the rest appended; an operation that acts on a link itself (creating,
// removing or renaming a name, an open that does not follow links) is judged by the
// directory that holds the name. Inside the sandbox root is fine. Outside it, while an
// input runs, only these are allowed:
// - reading or asking about (never creating, writing or listing) the few system files
//   that the platform and the libraries read by themselves: /dev/null and the random
//   devices, the system facts (/etc/os-release, /etc/resolv.conf, /proc/cpuinfo), the
//   process's own /proc entries and the zone data;
// - asking about (never reading, listing or changing) the directories on the way to the
//   sandbox root, "/" included: a check that nobody else can replace what lies inside
//   asks about each, as resolving a path does;
// - the fuzzer keeping the input of a crash: creating a file whose name starts with the
//   -artifact_prefix, or is the -exact_artifact_path, of the command line.
// Anything else is a finding, or, where refused, fails with EACCES as if not permitted.
// Start-up and the fuzzer's own work between inputs (its corpus, merges) are not judged.
//
// The fuzz programs are linked with -Wl,--wrap=LLVMFuzzerTestOneInput: every input,
// fuzzed or replayed, runs in the sandbox with the watch armed.

#include <string>

namespace qorfuzz {

class FileWatch {
public:
    // Judges paths against `root` (an absolute path without links) from now on, and
    // starts trapping raw system calls (a finding when the kernel refuses the filter).
    static void Start(const std::string& root);
    // What fails as not permitted instead of being a finding, outside the root: nothing,
    // reading (reading a file, listing a directory, asking about a file), or everything
    // (from the start with QOR_FUZZ_OUTSIDE=refuse).
    enum class Refusal { Nothing, Reading, Everything };
    static void Refuse(Refusal what);
    // Whether an operation outside is refused: one that creates, changes or removes
    // something (`change`), or one that only reads.
    static bool Refuses(bool change);
    // No more judging: a finding is being reported, and the fuzzer keeps the input.
    static void Stop();

    // Judging is on while one of these lives.
    class Armed {
    public:
        Armed();
        ~Armed();
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;
    };
    // Judging is off on this thread while one of these lives: for the sandbox's own work
    // on its files (emptying it, writing an input's files), which is not the input's.
    class Unjudged {
    public:
        Unjudged();
        ~Unjudged();
        Unjudged(const Unjudged&) = delete;
        Unjudged& operator=(const Unjudged&) = delete;

    private:
        bool m_was;
    };

    // Whether `path` (relative to the working directory) lies inside the root once
    // resolved as above.
    static bool Inside(const std::string& path);
};

} // namespace qorfuzz
