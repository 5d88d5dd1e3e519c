/*
 * Implements path handling as operations on one stored string, with the file system consulted only
 * by the existence, kind, resolving and listing calls. Wide text is converted to UTF-8 on the way
 * in and back on the way out. get_root decides how a path begins, split builds on it, and the root
 * test, normalisation and parent lookup build on split. A change to the root rules therefore
 * reaches comparison and extension replacement too.
 */
#include "tinypath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace TinyPath {

const WideConverter s_wcharConverter;

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

[[noreturn]] void ThrowNull()
{
    throw std::invalid_argument("Path cannot be null.");
}

const char* NotNull(const char* text)
{
    if (!text)
        ThrowNull();
    return text;
}

const wchar_t* NotNull(const wchar_t* text)
{
    if (!text)
        ThrowNull();
    return text;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

// The text for errno; strerror_r comes in two flavours and either may leave `buffer` unused.
std::string ErrorText(int error)
{
    char buffer[512] = {};
    const auto result = ::strerror_r(error, buffer, sizeof buffer);
    if constexpr (std::is_same_v<std::decay_t<decltype(result)>, char*>)
        return result ? std::string(result) : std::string(buffer);
    else
        return std::string(buffer);
}

bool Status(const std::string& text, struct stat& st)
{
    // lstat describes a link itself. Any failure, a missing entry included, makes the three kind
    // tests answer false instead of throwing.
    return ::lstat(text.c_str(), &st) == 0;
}

} // namespace

// The lead byte gives the number of continuation bytes and the top bits of the code point; each
// continuation byte then adds six bits. For C3 A9 the lead leaves 3, and 3 shifted left by six,
// joined with 0x29, is 0xE9.
std::wstring WideConverter::from_bytes(const std::string& utf8) const
{
    std::wstring out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p < end) {
        const unsigned char lead = *p++;
        char32_t c;
        int more;
        char32_t minimum;
        if (lead < 0x80) {
            out.push_back(wchar_t(lead));
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F, more = 1, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F, more = 2, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07, more = 3, minimum = 0x10000;
        } else {
            throw std::range_error("ill-formed UTF-8: invalid lead byte");
        }
        // Checking the whole sequence here lets the loop below read its bytes without testing for
        // the end each time.
        if (end - p < more)
            throw std::range_error("ill-formed UTF-8: truncated sequence");
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80)
                throw std::range_error("ill-formed UTF-8: invalid continuation byte");
            c = (c << 6) | (*p & 0x3F);
        }
        // The minimum catches values written with more bytes than they need: C0 80 decodes to 0,
        // which is below the 0x80 that a two-byte form must reach.
        if (c < minimum || c > kMaxCodePoint || IsSurrogate(c))
            throw std::range_error("ill-formed UTF-8: overlong sequence or invalid code point");
        out.push_back(wchar_t(c));
    }
    return out;
}

std::string WideConverter::to_bytes(const std::wstring& wide) const
{
    std::string out;
    out.reserve(wide.size());
    for (const wchar_t w : wide) {
        const auto c = char32_t(w);
        // Each wide character must be a complete code point, so surrogate halves are refused and
        // not paired up. A negative wchar_t becomes a very large value here and fails the upper
        // limit.
        if (c > kMaxCodePoint || IsSurrogate(c))
            throw std::range_error("wide text holds an invalid code point");
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            // This reverses the decoder: 0xE9 shifted right by six is 3, giving C3, and its low
            // six bits are 0x29, giving A9.
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

path::path(const std::string& text) : m_text(text) {}

path::path(const char* text) : m_text(NotNull(text)) {}

path::path(const std::wstring& text) : m_text(s_wcharConverter.to_bytes(text)) {}

path::path(const wchar_t* text) : m_text(s_wcharConverter.to_bytes(NotNull(text))) {}

std::wstring path::wstring() const
{
    return s_wcharConverter.from_bytes(m_text);
}

std::string path::filename() const
{
    const auto slash = m_text.rfind('/');
    return slash == std::string::npos ? m_text : m_text.substr(slash + 1);
}

std::wstring path::wfilename() const
{
    return s_wcharConverter.from_bytes(filename());
}

std::string path::extension() const
{
    const std::string name = filename();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

path& path::replace_extension(const std::string& extension)
{
    std::string stem = filename();
    // Only the last dot counts, so "a.tar.gz" with ".xz" becomes "a.tar.xz". A name without a dot
    // keeps its full text.
    if (const auto dot = stem.rfind('.'); dot != std::string::npos)
        stem.erase(dot);
    // A root such as /name.txt is its own parent, so joining the stem to the parent
    // would nest the name inside itself; there the stem is the whole new text.
    path result = is_root() ? path(m_text.substr(0, m_text.size() - filename().size()) + stem) : parent_path() / stem;
    // Appended as plain text, because joining with the path operator would put a slash before the
    // extension.
    result.m_text += extension;
    *this = std::move(result);
    return *this;
}

std::string path::get_root() const
{
    const std::string& t = m_text;
    if (t.empty() || t[0] != '/')
        return {};
    if (t == "/")
        return "/";
    // Reading the second character is valid because the empty text and "/" have already returned.
    // Three or more leading slashes skip this branch and end with "/" as their root.
    if (t[1] == '/' && (t.size() == 2 || t[2] != '/')) {
        // Exactly two leading slashes: a network-style root //name, unless what
        // follows is a dot component.
        if (StartsWith(t, "//..") || StartsWith(t, "//./") || t == "//." || t == "//")
            return "//";
        // "//host/share" gives "//host"; without a further slash the whole text is the root.
        return t.substr(0, t.find('/', 2));
    }
    // A leading dot component must not become the root, or normalisation could not drop or apply
    // it.
    if (StartsWith(t, "/..") || StartsWith(t, "/./") || t == "/.")
        return "/";
    return t.substr(0, t.find('/', 1));
}

std::vector<std::string> path::split() const
{
    std::vector<std::string> parts;
    if (m_text.empty())
        return parts;
    const std::string root = get_root();
    if (!root.empty())
        parts.push_back(root);
    // Scanning resumes right after the root, usually on a slash, which yields an empty piece and
    // is skipped. "/usr/bin" gives "/usr" and "bin", and doubled or trailing slashes add nothing.
    std::size_t pos = root.size();
    while (pos < m_text.size()) {
        const auto slash = m_text.find('/', pos);
        const auto end = slash == std::string::npos ? m_text.size() : slash;
        if (end > pos)
            parts.push_back(m_text.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

bool path::is_absolute() const
{
    const std::string& t = m_text;
    // Either one or two leading slashes followed by something else count as absolute. A bare "/"
    // or "//" does not, which is why is_root tests those two texts itself.
    if (t.size() >= 3 && t[0] == '/' && t[1] == '/' && t[2] != '/')
        return true;
    return t.size() >= 2 && t[0] == '/' && t[1] != '/';
}

bool path::is_root() const
{
    if (m_text == "/" || m_text == "//")
        return true;
    return split().size() == 1 && is_absolute();
}

bool path::is_lexically_normal() const
{
    for (const auto& part : split())
        if (part == "." || part == "..")
            return false;
    return true;
}

path path::lexically_normalized() const
{
    if (is_lexically_normal())
        return *this;
    path result;
    // Rebuilds the path from left to right, so "a/b/../c" passes through "a", "a/b" and "a" to
    // "a/c". A root is its own parent, so ".." cannot climb above it: "/usr/.." stays "/usr".
    for (const auto& part : split()) {
        if (part == ".")
            continue;
        if (part == "..")
            result = result.parent_path();
        else
            result /= part;
    }
    return result;
}

path path::parent_path() const
{
    if (is_root())
        return path(get_root());
    // Dot components are resolved before anything is cut off, since dropping the last piece of
    // "a/b/.." would give the wrong folder. The normalised text has no such components, so the
    // call below recurses only once, and normalisation can itself call this method without
    // looping.
    if (is_lexically_normal()) {
        const auto slash = m_text.rfind('/');
        return slash == std::string::npos ? path() : path(m_text.substr(0, slash));
    }
    return lexically_normalized().parent_path();
}

path path::trim_trailing_slashes() const
{
    std::string text = m_text;
    // The length limit keeps "/" and "//" intact, while "/a/" becomes "/a".
    while (text.size() >= 3 && text.back() == '/')
        text.pop_back();
    return path(text);
}

path& path::operator/=(const path& other)
{
    return *this /= other.m_text;
}

path& path::operator/=(const std::string& other)
{
    if (other.empty())
        return *this;
    // An empty left side gets no slash, because adding one would turn a relative right side into
    // an absolute path.
    if (other[0] != '/' && !m_text.empty() && m_text.back() != '/')
        m_text.push_back('/');
    m_text += other;
    return *this;
}

bool path::exists() const
{
    // access follows links, so a link whose target is missing does not exist here although
    // is_symlink reports it.
    if (is_absolute())
        return ::access(m_text.c_str(), F_OK) == 0;
    try {
        return ::access(resolve_absolute().m_text.c_str(), F_OK) == 0;
    } catch (const std::runtime_error&) {
        // A relative path is resolved against the current directory first, and a failure to
        // resolve counts as not existing.
        return false;
    }
}

bool path::is_directory() const
{
    struct stat st {};
    return Status(m_text, st) && S_ISDIR(st.st_mode);
}

bool path::is_regular_file() const
{
    struct stat st {};
    return Status(m_text, st) && S_ISREG(st.st_mode);
}

bool path::is_symlink() const
{
    struct stat st {};
    return Status(m_text, st) && S_ISLNK(st.st_mode);
}

path path::resolve_absolute() const
{
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(m_text.c_str(), nullptr), &std::free);
    if (!resolved) {
        // errno is saved before the message is built, because the string work could overwrite it.
        const int error = errno;
        throw std::runtime_error("Failed to resolve path for: '" + m_text + "'.  Error:'" + ErrorText(error) + "'.");
    }
    return path(std::string(resolved.get()));
}

path operator/(const path& left, const path& right)
{
    path result = left;
    result /= right;
    return result;
}

path operator/(const path& left, const std::string& right)
{
    path result = left;
    result /= right;
    return result;
}

path operator/(const path& left, const char* right)
{
    return left / path(right);
}

bool operator==(const path& left, const path& right)
{
    // Normalising leaves a text without dot components untouched, doubled slashes included, so
    // "a/./b" equals "a/b" but "a//b" does not.
    return left.lexically_normalized().string() == right.lexically_normalized().string();
}

std::vector<path> ls(const path& dir)
{
    std::vector<path> entries;
    if (!dir.is_directory())
        return entries;
    const std::string base = dir.trim_trailing_slashes().string();
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    // The handle closes the directory on every way out, including an exception while entries are
    // being added.
    std::unique_ptr<DIR, CloseDir> handle(::opendir(base.c_str()));
    if (!handle)
        return entries;
    // readdir returns null both at the end and on an error, so a failed read ends the list early
    // with the entries gathered so far.
    while (const dirent* entry = ::readdir(handle.get()))
        entries.emplace_back(base + "/" + entry->d_name);
    return entries;
}

std::string joinPathList(const std::vector<path>& paths)
{
    std::string joined;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i)
            joined += getListSeparator();
        // An empty path leaves an empty piece in the text, which splitPathList would drop, so a
        // round trip may return fewer paths.
        joined += paths[i].string();
    }
    return joined;
}

std::vector<path> splitPathList(const std::string& text)
{
    std::vector<path> paths;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto sep = text.find(getListSeparator(), pos);
        const auto end = sep == std::string::npos ? text.size() : sep;
        if (end > pos)
            paths.emplace_back(text.substr(pos, end - pos));
        if (sep == std::string::npos)
            break;
        // Stepping by one relies on the separator being a single character. After a trailing
        // separator pos equals the size, and the next pass finds nothing and stops.
        pos = sep + 1;
    }
    return paths;
}

const std::string& getListSeparator()
{
    // A local static is created on first use, so the separator is ready even for callers running
    // during static initialisation.
    static const std::string separator = ":";
    return separator;
}

} // namespace TinyPath
