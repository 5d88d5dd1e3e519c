#pragma once
// Watches every file operation of a fuzz target's process while an input runs, below
// every library: the opens (open, openat, creat, fopen, freopen and their 64-bit and
// checked forms), directory listings, renames, removals, links, directory creation and
// changes of size, mode or times, whoever calls them (the reporter's file-system facade,
// the platform's files, the zip writer, the standard library, Qt, OpenSSL).
//
// Each path is judged where it really leads: the existing part of it resolved (links and
// "..") and the rest appended; an operation that acts on a link itself (creating,
// removing or renaming a name, an open that does not follow links) is judged by the
// directory that holds the name. Inside the sandbox root is fine. Outside it, while an
// input runs, only these are allowed:
// - reading (never creating, writing or listing) the few system files that the platform
//   and the libraries read by themselves: /dev/null and the random devices, the system
//   facts (/etc/os-release, /etc/resolv.conf, /proc/cpuinfo), the process's own /proc
//   entries and the zone data;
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
    // Judges paths against `root` (an absolute path without links) from now on.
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
