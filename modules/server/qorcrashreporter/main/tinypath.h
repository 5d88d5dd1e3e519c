#pragma once
// The JVM loader's own path value: one UTF-8 byte string, "/" as the only separator,
// stored exactly as given. Its rules for roots, parents and normalisation are its own
// and differ from the platform's TPath: a path that begins with one slash has its first
// component as its root (the root of /usr/bin is /usr), and a root is its own parent.
// Constructors never normalise; nothing changes separators or case.

#include <string>
#include <vector>

namespace TinyPath {

// Converts between UTF-8 and wide text, one wchar_t per code point (at most 0x10FFFF).
// Ill-formed input (bad or overlong sequences, surrogates, code points beyond 0x10FFFF)
// throws std::range_error. It keeps no state, so any thread may use it.
class WideConverter {
public:
    std::wstring from_bytes(const std::string& utf8) const;
    std::string to_bytes(const std::wstring& wide) const;
};

extern const WideConverter s_wcharConverter;

class path {
public:
    path() = default;
    path(const std::string& text);
    // A null pointer throws std::invalid_argument "Path cannot be null.".
    path(const char* text);
    path(const std::wstring& text);
    path(const wchar_t* text);

    const std::string& string() const { return m_text; }
    const std::string& native_string() const { return m_text; }
    const std::string& generic_string() const { return m_text; }
    std::wstring wstring() const;
    bool is_empty() const { return m_text.empty(); }

    // The text after the last "/" (all of it without one; empty after a trailing "/").
    std::string filename() const;
    std::wstring wfilename() const;
    // From the last "." of filename() on, the dot included; empty without a dot.
    std::string extension() const;
    // Cuts filename() at its last "." and appends `extension` as given (no dot added).
    path& replace_extension(const std::string& extension);

    std::string get_root() const;
    // The root (when there is one), then every non-empty piece between slashes.
    std::vector<std::string> split() const;
    bool is_root() const;
    bool is_absolute() const;
    path parent_path() const;
    // No component is "." or "..".
    bool is_lexically_normal() const;
    // "." dropped and ".." applied to what precedes it; a normal path is returned as is.
    path lexically_normalized() const;
    // Trailing slashes removed while the text is at least three characters long.
    path trim_trailing_slashes() const;

    // Joins as operator/ does.
    path& operator/=(const path& other);
    path& operator/=(const std::string& other);

    bool exists() const;
    // The kind of the entry itself, without following a final link.
    bool is_directory() const;
    bool is_regular_file() const;
    bool is_symlink() const;
    // The system's real path; throws std::runtime_error when it cannot be resolved.
    path resolve_absolute() const;

private:
    std::string m_text;
};

// Appends the right side, adding one "/" only when neither side supplies one; a right
// side that begins with "/" is appended, never substituted; an empty right side
// changes nothing.
path operator/(const path& left, const path& right);
path operator/(const path& left, const std::string& right);
path operator/(const path& left, const char* right);
// Equal when the lexically normalised texts are equal byte for byte.
bool operator==(const path& left, const path& right);

// One path per directory entry ("." and ".." included), in the system's order; empty
// when `dir` is not a directory (a link to one is not) or cannot be opened.
std::vector<path> ls(const path& dir);

std::string joinPathList(const std::vector<path>& paths);
// The pieces between separators; empty pieces are dropped.
std::vector<path> splitPathList(const std::string& text);
const std::string& getListSeparator();

} // namespace TinyPath
