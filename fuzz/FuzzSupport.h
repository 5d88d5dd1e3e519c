#pragma once
// What the fuzz targets share: a private directory tree that stands for the crash
// reporter's configured directories, a file-system facade that keeps the reporter's
// file access inside it, and small helpers that turn one input into files or pieces.
//
// An input is untrusted and each run must leave nothing behind that changes the next:
// a target calls Sandbox::Get().Reset() before it writes the files of an input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorfuzz {

class Sandbox {
public:
    // Made on first use: a new directory under $TMPDIR (else /tmp), or the directory
    // QOR_FUZZ_ROOT names, with "dumps", "logs", "data" and "home" inside; a new one is
    // removed again at exit. The process then works in the
    // root; HOME, TMPDIR and the XDG variables point inside it; the crash reporter's
    // configuration names the three directories; its log is muted (unless QOR_FUZZ_LOG
    // is set); and its file-system
    // facade keeps it inside the root: reaching for a path outside is a finding.
    static Sandbox& Get();

    // Reading outside the root (a file, a directory's list, a file's size or time) fails
    // as a missing file from now on, without a finding: for a target whose input is a
    // record of the reporter's own, which may name files anywhere. Creating, changing or
    // removing anything outside stays a finding (QOR_FUZZ_OUTSIDE=refuse refuses that too,
    // for every target, to fuzz on past a known finding).
    void RefuseReadingOutside();

    const std::string& Root() const { return m_root; }
    std::string Dumps() const { return m_root + "/dumps"; }
    std::string Logs() const { return m_root + "/logs"; }
    std::string Data() const { return m_root + "/data"; }
    // The configuration file that names the directories above.
    std::string ConfigFile() const { return m_root + "/qorcrashreporter.yml"; }

    // Empties the directories, so that every input starts from the same files.
    void Reset();
    // Writes `bytes` to the path `relative` to the root (parents are made) and
    // returns the full path. The name is the target's choice, never the input's.
    std::string Write(const std::string& relative, std::string_view bytes) const;

private:
    Sandbox();
    std::string m_root;
};

// Every "@ROOT@" of `text` replaced by the sandbox root, so that an input can name a
// path inside the configured directories whatever the root of this run is.
std::string WithRoot(std::string_view text);

// The pieces of `data` between occurrences of `separator` (at least one piece).
std::vector<std::string_view> Split(std::string_view data, std::string_view separator);

// The bytes of an input as text.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test that is not a crash: reported as a finding
// (message on stderr, then abort, which the fuzzer and the replay both catch). Allocates
// nothing and takes no lock: the file watch reports from a signal handler too.
[[noreturn]] void Finding(std::string_view what);

} // namespace qorfuzz
