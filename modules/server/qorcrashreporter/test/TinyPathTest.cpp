/*
 * Pins down how TinyPath's path class treats path text: roots, splitting, parents, joining, names
 * and extensions, UTF-8 and wide conversion, and path lists. Most tests are tables of input and
 * expected output that never touch the disk, and they print the input on failure so that the
 * broken row can be found. The last test works on a temporary directory holding a file, a
 * subdirectory and a symbolic link. It changes the working directory of the whole process for a
 * while, so the order of its steps matters.
 */
#include "tinypath.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

using TinyPath::path;

namespace {

// Gives the stored text of each path, in the same order. Comparing path objects would be too
// lenient, because their equality ignores differences such as "a/./b" against "a/b".
std::vector<std::string> Texts(const std::vector<path>& paths)
{
    std::vector<std::string> texts;
    for (const auto& p : paths)
        texts.push_back(p.string());
    return texts;
}

} // namespace

TEST(TinyPathTest, Roots)
{
    // The first name belongs to the root, so "/usr/bin" has the root "/usr" and not "/". A "." or
    // ".." does not count as a name, which leaves "/" for "/../x". Exactly two leading slashes
    // form a root of their own, while three collapse to "/".
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},        {"usr", ""},          {"/", "/"},        {"/.", "/"},           {"/./x", "/"},
        {"/../x", "/"},  {"//", "//"},         {"//.", "//"},     {"//./x", "//"},       {"//../x", "//"},
        {"//name/x", "//name"}, {"//name", "//name"}, {"/usr/bin", "/usr"}, {"/usr", "/usr"}, {"///x", "/"},
    };
    for (const auto& [text, root] : cases)
        EXPECT_EQ(path(text).get_root(), root) << text;
}

TEST(TinyPathTest, SplitAbsoluteAndRoot)
{
    // The root stays one element with its slashes attached, and the empty pieces made by doubled
    // or trailing slashes are dropped.
    EXPECT_EQ(path("/usr//bin/").split(), (std::vector<std::string>{"/usr", "bin"}));
    // Splitting does not normalise, so the "." survives as an element.
    EXPECT_EQ(path("a/./b").split(), (std::vector<std::string>{"a", ".", "b"}));
    EXPECT_EQ(path("//name/x").split(), (std::vector<std::string>{"//name", "x"}));
    EXPECT_TRUE(path("").split().empty());

    // Absolute means one or two slashes followed by a name. A bare "/" therefore fails below, and
    // so does "///a" with its three slashes.
    for (const char* text : {"/a", "//a"})
        EXPECT_TRUE(path(text).is_absolute()) << text;
    for (const char* text : {"/", "//", "///a", "a", ""})
        EXPECT_FALSE(path(text).is_absolute()) << text;

    // A path is a root when nothing follows its root part. The empty path is not one, although
    // get_root gives back the same empty text for it.
    for (const char* text : {"/", "//", "/usr", "//name"})
        EXPECT_TRUE(path(text).is_root()) << text;
    for (const char* text : {"/usr/bin", "usr", ""})
        EXPECT_FALSE(path(text).is_root()) << text;
}

TEST(TinyPathTest, ParentsAndNormalisation)
{
    // A root is its own parent, so a loop that climbs with parent_path must stop when the result
    // no longer changes. The parent is that of the normalised path: "a/../b/c" becomes "b/c" first
    // and then gives "b".
    const std::pair<const char*, const char*> parents[] = {
        {"a/b", "a"}, {"/usr/bin", "/usr"}, {"/usr", "/usr"}, {"a", ""}, {"/", "/"}, {"a/../b/c", "b"}, {"", ""},
    };
    for (const auto& [text, parent] : parents)
        EXPECT_EQ(path(text).parent_path().string(), parent) << text;

    // A ".." removes the name before it but never part of the root, so "/usr/../x" keeps "/usr".
    // With nothing before it, as in "../a", it is simply dropped. A doubled slash alone counts as
    // normal, and "a//b" comes back unchanged.
    const std::pair<const char*, const char*> normalised[] = {
        {"a/./b", "a/b"}, {"a/../b", "b"}, {"../a", "a"}, {"a//b", "a//b"}, {"/usr/../x", "/usr/x"},
        {"/./x", "/x"},   {"a/b/..", "a"},
    };
    for (const auto& [text, normal] : normalised)
        EXPECT_EQ(path(text).lexically_normalized().string(), normal) << text;
    EXPECT_TRUE(path("a//b").is_lexically_normal());
    EXPECT_FALSE(path("a/./b").is_lexically_normal());

    // Equality works on the normalised form, not on the stored text.
    EXPECT_TRUE(path("a/./b") == path("a/b"));
    EXPECT_FALSE(path("a/b") == path("a/c"));
}

TEST(TinyPathTest, Joining)
{
    // Joining adds a slash only when neither side brings one and neither side is empty. When both
    // bring one, both are kept, which gives "a//b".
    EXPECT_EQ((path("a") / "b").string(), "a/b");
    EXPECT_EQ((path("a/") / "b").string(), "a/b");
    // A leading slash on the right side does not discard the left side, unlike
    // std::filesystem::path, where the result would be "/b".
    EXPECT_EQ((path("a") / "/b").string(), "a/b");
    EXPECT_EQ((path("a/") / "/b").string(), "a//b");
    EXPECT_EQ((path("") / "b").string(), "b");
    EXPECT_EQ((path("x/y") / "").string(), "x/y");
    EXPECT_EQ((path("x") / path("y") / std::string("z")).string(), "x/y/z");
    path p("x");
    p /= std::string("y");
    EXPECT_EQ(p.string(), "x/y");
    EXPECT_THROW(path("a") / static_cast<const char*>(nullptr), std::invalid_argument);
}

TEST(TinyPathTest, NamesAndExtensions)
{
    EXPECT_EQ(path("x.tar.gz").extension(), ".gz");
    EXPECT_EQ(path("x").extension(), "");
    // A leading dot starts an extension here, whereas std::filesystem::path would report none for
    // ".bashrc".
    EXPECT_EQ(path(".bashrc").extension(), ".bashrc");
    // Only the last component is searched, so a dot in a directory name does not count.
    EXPECT_EQ(path("dir.d/x").extension(), "");
    EXPECT_EQ(path("dir/").filename(), "");
    EXPECT_EQ(path("a/b.c").filename(), "b.c");
    EXPECT_EQ(path("b.c").filename(), "b.c");

    EXPECT_EQ(path("dir/a.txt").replace_extension(".log").string(), "dir/a.log");
    EXPECT_EQ(path("dir/a").replace_extension(".log").string(), "dir/a.log");
    // An empty replacement removes the dot together with the old extension.
    EXPECT_EQ(path("dir/a.txt").replace_extension("").string(), "dir/a");
    // A root is its own parent; the new name must still replace the old one.
    EXPECT_EQ(path("/a.txt").replace_extension(".log").string(), "/a.log");
    EXPECT_EQ(path("//host.txt").replace_extension(".log").string(), "//host.log");

    // A run of slashes after a name is cut off completely, but a single trailing slash stays, and
    // so does the root "//".
    EXPECT_EQ(path("abc///").trim_trailing_slashes().string(), "abc");
    EXPECT_EQ(path("a/").trim_trailing_slashes().string(), "a/");
    EXPECT_EQ(path("//").trim_trailing_slashes().string(), "//");
}

TEST(TinyPathTest, WideTextAndNullPointers)
{
    // The accented letters take two bytes each in UTF-8 and the last character before the dot
    // takes four, so the conversion is tried on sequences of different lengths.
    const path wide(L"dir/\u00e9t\u00e9-\U0001F600.txt");
    EXPECT_EQ(wide.string(), "dir/\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80.txt");
    EXPECT_EQ(wide.wfilename(), L"\u00e9t\u00e9-\U0001F600.txt");
    EXPECT_EQ(path(std::string("\xe2\x82\xac")).wstring(), L"\u20ac");

    // Ill-formed UTF-8: a stray continuation byte, a cut sequence, an overlong form, a surrogate.
    for (const char* bad : {"\x80", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
        EXPECT_THROW(path(std::string(bad)).wstring(), std::range_error) << bad;
    // U+D800 is half of a surrogate pair and has no UTF-8 form, so construction from wide text
    // already fails.
    EXPECT_THROW(path(std::wstring(1, wchar_t(0xD800))), std::range_error);

    EXPECT_THROW(path(static_cast<const char*>(nullptr)), std::invalid_argument);
    EXPECT_THROW(path(static_cast<const wchar_t*>(nullptr)), std::invalid_argument);
    // EXPECT_THROW checks only the type, so the message is compared here. If nothing were thrown
    // this block would pass silently; the check on the same call above covers that case.
    try {
        path(static_cast<const char*>(nullptr));
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Path cannot be null.");
    }
}

TEST(TinyPathTest, PathLists)
{
    // Joining keeps an empty path as an empty field while splitting skips such fields, so a list
    // with empty entries does not survive the round trip: three paths go in and two come out.
    EXPECT_EQ(TinyPath::joinPathList({path("a"), path(""), path("b")}), "a::b");
    EXPECT_EQ(Texts(TinyPath::splitPathList("a::b")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Texts(TinyPath::splitPathList(":a:")), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(TinyPath::splitPathList("").empty());
    EXPECT_EQ(TinyPath::getListSeparator(), ":");
}

TEST(TinyPathTest, FileSystemQueries)
{
    qortest::TempDir dir;
    const path root(dir.str());
    std::filesystem::create_directory(dir / "sub");
    qortest::WriteFile(dir / "file", "x");
    std::filesystem::create_symlink(dir / "sub", dir / "link");

    EXPECT_TRUE(root.exists());
    EXPECT_TRUE((root / "sub").is_directory());
    EXPECT_TRUE((root / "file").is_regular_file());
    EXPECT_TRUE((root / "link").is_symlink());
    EXPECT_FALSE((root / "link").is_directory()); // the link itself, not its target
    EXPECT_FALSE((root / "missing").exists());
    EXPECT_FALSE((root / "missing").is_regular_file());

    // Relative paths are resolved from the working directory.
    const auto previous = std::filesystem::current_path();
    // The working directory is shared by the whole process, so it has to be put back below before
    // other tests run.
    std::filesystem::current_path(dir.path());
    EXPECT_TRUE(path("file").exists());
    EXPECT_FALSE(path("nothing-here").exists());
    // The expected value is made canonical too, because the temporary directory may itself be
    // reached through a symbolic link.
    EXPECT_EQ(path("sub/../file").resolve_absolute().string(),
              std::filesystem::canonical(dir / "file").string());
    std::filesystem::current_path(previous);

    try {
        (root / "missing").resolve_absolute();
        // Without this line a call that wrongly succeeded would leave the test green.
        ADD_FAILURE() << "resolved a missing path";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to resolve path for: '" + dir / "missing" + "'.  Error:'No such file or directory'.");
    }

    // The surplus slashes must not show up in the entries, which are full paths and not bare
    // names. Directory order is unspecified, hence the sort before comparing.
    auto entries = Texts(TinyPath::ls(path(dir.str() + "///")));
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{dir / ".", dir / "..", dir / "file", dir / "link", dir / "sub"}));
    // A link to a directory is not followed, so it lists nothing, just like a plain file; neither
    // case throws.
    EXPECT_TRUE(TinyPath::ls(root / "link").empty());
    EXPECT_TRUE(TinyPath::ls(root / "file").empty());
}
