/*
 * Exercises the helper functions for starting Java: logging, parsing of key and value files,
 * environment variables, text conversion, shared libraries and path lookup. Most tests call a
 * function directly and compare its result or the text of its exception. Several of them change
 * state of the whole process, namely the environment, the working directory and the log stream's
 * buffer, and have to put it back for the tests that follow.
 */
#include "runjava_utils.h"

#include "ClogCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

using TinyPath::path;

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
public:
    // The name is kept as a pointer, not copied, so it must outlive the object; string literals
    // do.
    explicit ScopedVariable(const char* name) : m_name(name)
    {
        // The value is copied at once, because the text getenv points to may change with a later
        // setenv. The empty optional marks a variable that was not set, which differs from one set
        // to an empty text.
        if (const char* value = std::getenv(name))
            m_old = value;
    }
    ~ScopedVariable()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Catches std::exception, so the text of logic errors such as invalid_argument is returned as well
// as that of runtime errors.
std::string Error(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(RunJavaUtilsTest, LoggerFiltersByLevelAndWritesHeaderedLines)
{
    ClogCapture capture;
    // No level is given, and the default lets INFO and above through, so the trace and debug lines
    // must be missing from the result.
    RunJavaUtils::Logger logger(true);
    logger.log("trace line", RunJavaUtils::TRACE);
    logger.log("debug line", RunJavaUtils::DEBUG);
    logger.log("info line", RunJavaUtils::INFO);
    logger.log("warn line", RunJavaUtils::WARN);
    logger.log("error line", RunJavaUtils::ERROR);
    // A level outside the enum is still written, with the INFO label.
    logger.log("odd level", RunJavaUtils::LogLevel(9));
    RunJavaUtils::Logger(false, RunJavaUtils::TRACE).log("disabled", RunJavaUtils::ERROR);
    // The level also applies to an existing logger: the warning after this is dropped, though the
    // same level was written before.
    logger.setLogLevel(RunJavaUtils::ERROR);
    logger.log("warn after raising the level", RunJavaUtils::WARN);

    const std::string pid = std::to_string(::getpid());
    const std::string stamp = R"( \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} : )";
    const std::regex expected("\\[" + pid + "\\] \\[INFO\\]" + stamp + "info line\n" + //
                              "\\[" + pid + "\\] \\[WARN\\]" + stamp + "warn line\n" + //
                              "\\[" + pid + "\\] \\[ERROR\\]" + stamp + "error line\n" + //
                              "\\[" + pid + "\\] \\[INFO\\]" + stamp + "odd level\n");
    // regex_match has to cover the whole captured text, so any additional line fails the test as
    // surely as a missing one.
    EXPECT_TRUE(std::regex_match(capture.Text(), expected)) << capture.Text();
}

TEST(RunJavaUtilsTest, ReadMapKeysValuesAndContinuations)
{
    // An indented line without a delimiter continues the last key, and both parts are trimmed and
    // joined without a space: "first value" and "continued" give "first valuecontinued". An
    // indented line with a delimiter starts a new key, and an unindented one without a delimiter
    // is dropped.
    std::istringstream input("  first key  =  first value  \n"
                             " continued\n"
                             "second=2\n"
                             "\n"
                             " after an empty line\n"
                             "no delimiter here\n"
                             " not a continuation = x\n"
                             "\ttabbed=t\n"
                             "second=replaced");
    const auto map = RunJavaUtils::ReadMap(&input, "=");
    const std::map<std::string, std::string> expected = {
        {"first key", "first valuecontinued"},
        {"second", "replaced"},
        {"not a continuation", "x"},
        {"tabbed", "t"},
    };
    // The empty line keeps the last key, so the line after it still continues "second"
    // (whose value the last line then replaces).
    EXPECT_EQ(map, expected);

    // Shows the empty-line rule in a value that survives: "v" is continued by "more" across the
    // gap.
    std::istringstream afterEmpty("k=v\n\n more");
    EXPECT_EQ(RunJavaUtils::ReadMap(&afterEmpty, "="), (std::map<std::string, std::string>{{"k", "vmore"}}));
    std::istringstream longDelimiter("a := b\n");
    EXPECT_EQ(RunJavaUtils::ReadMap(&longDelimiter, ":="), (std::map<std::string, std::string>{{"a", "b"}}));
    std::istringstream empty;
    EXPECT_TRUE(RunJavaUtils::ReadMap(&empty, "=").empty());

    EXPECT_EQ(Error([] { RunJavaUtils::ReadMap(nullptr, "="); }), "INTERNAL_ERROR: inputStream is null.");
    std::istringstream any("a=b");
    EXPECT_EQ(Error([&] { RunJavaUtils::ReadMap(&any, ""); }), "delimiter cannot be empty.");
}

TEST(RunJavaUtilsTest, EnvironmentAndPath)
{
    // Both guards are made before the first change, so they hold the original values and restore
    // them even if an exception ends the test.
    ScopedVariable restorePath("PATH");
    ScopedVariable restoreProbe("QOR_RUNJAVA_PROBE");

    EXPECT_EQ(RunJavaUtils::GetEnvVar("QOR_RUNJAVA_PROBE_UNSET_NAME"), "");
    RunJavaUtils::SetEnvVar("QOR_RUNJAVA_PROBE", "v1");
    // A second call replaces the first value.
    RunJavaUtils::SetEnvVar("QOR_RUNJAVA_PROBE", "v2");
    EXPECT_EQ(RunJavaUtils::GetEnvVar("QOR_RUNJAVA_PROBE"), "v2");
    EXPECT_EQ(Error([] { RunJavaUtils::GetEnvVar(""); }), "Environment variable name cannot be empty.");
    EXPECT_EQ(Error([] { RunJavaUtils::SetEnvVar("", "x"); }), "Environment variable name cannot be empty.");

    ::unsetenv("PATH");
    // With nothing to add, PATH must stay unset. This is checked with getenv, because GetEnvVar
    // returns an empty text for an unset variable as well.
    RunJavaUtils::PrependEnvPaths({});
    EXPECT_EQ(std::getenv("PATH"), nullptr);
    // The given order is kept, and no colon follows when PATH was unset: an empty entry in PATH
    // would mean the current directory.
    RunJavaUtils::PrependEnvPaths({path("/a"), path("/b")});
    EXPECT_EQ(RunJavaUtils::GetEnvVar("PATH"), "/a:/b");
    RunJavaUtils::PrependEnvPaths({path("/c")});
    EXPECT_EQ(RunJavaUtils::GetEnvVar("PATH"), "/c:/a:/b");
}

TEST(RunJavaUtilsTest, WideText)
{
    // wchar_t has 32 bits on Linux, so the four bytes f0 9f 98 80 become the single unit U+1F600
    // and not a surrogate pair, whatever the function's name suggests.
    EXPECT_EQ(RunJavaUtils::ToUtf16("a\xc3\xa9\xf0\x9f\x98\x80"), L"a\u00e9\U0001F600");
    EXPECT_EQ(RunJavaUtils::ToUtf8(L"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
    // The byte ff cannot occur in UTF-8, and 0x110000 in the next line is one past the last
    // Unicode code point; both directions refuse such input instead of replacing it.
    EXPECT_THROW(RunJavaUtils::ToUtf16("\xff"), std::range_error);
    EXPECT_THROW(RunJavaUtils::ToUtf8(std::wstring(1, wchar_t(0x110000))), std::range_error);
}

TEST(RunJavaUtilsTest, SharedLibraries)
{
    void* libc = RunJavaUtils::LoadDynamicLibrary(path("libc.so.6"));
    ASSERT_NE(libc, nullptr);
    EXPECT_NE(RunJavaUtils::LoadSymbol(libc, "getpid"), nullptr);
    // A missing symbol gives null and no exception, unlike a missing library below, so callers
    // have to test the result.
    EXPECT_EQ(RunJavaUtils::LoadSymbol(libc, "no_such_symbol_in_libc"), nullptr);

    EXPECT_EQ(Error([] { RunJavaUtils::LoadDynamicLibrary(path()); }), "Shared library path cannot be empty.");
    const std::string error = Error([] { RunJavaUtils::LoadDynamicLibrary(path("/nonexistent/libx.so")); });
    EXPECT_EQ(error.rfind("Failed to load library '/nonexistent/libx.so'.  ", 0), 0u) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(RunJavaUtilsTest, ProgramLocation)
{
    const path self = RunJavaUtils::GetRealPath();
    EXPECT_EQ(self.string(), std::filesystem::read_symlink("/proc/self/exe").string());
    // A name that leads to no file falls back to the running program's real path, while a null
    // pointer is an error.
    EXPECT_EQ(RunJavaUtils::GetCurrentProcessPath("/definitely/not/here").string(), self.string());
    EXPECT_EQ(RunJavaUtils::GetCurrentProcessPath(self.string().c_str()).string(), self.string());
    EXPECT_THROW(RunJavaUtils::GetCurrentProcessPath(nullptr), std::invalid_argument);

    qortest::TempDir dir;
    std::filesystem::create_directory(dir / "rel");
    qortest::WriteFile(dir / "rel/prog", "");
    // The working directory belongs to the whole process. Error catches the exception in between,
    // so the old directory is restored before later tests run and before the temporary one is
    // removed.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // Found, but relative: the caller needs an absolute path.
    EXPECT_EQ(Error([] { RunJavaUtils::GetCurrentProcessPath("rel/prog"); }),
              "Current process path is expected to be absolute.");
    std::filesystem::current_path(previous);

    // The version starts at the first dot of the file name and includes it: "prog.2024.1" gives
    // ".2024.1", not just the last part ".1". Without a dot the call throws.
    EXPECT_EQ(RunJavaUtils::GetVersion(path("/opt/app/prog.2024.1")), ".2024.1");
    EXPECT_EQ(RunJavaUtils::GetVersion(path("prog.x")), ".x");
    EXPECT_THROW(RunJavaUtils::GetVersion(path("/opt/app/prog")), std::out_of_range);
}

TEST(RunJavaUtilsTest, InstalledJvmAndCanonicalPaths)
{
    qortest::TempDir dir;
    const path root(dir.str());
    // While there is no plain "repository/jre", the version ".7" is appended to the directory
    // name, and the result is returned although nothing exists there. Once the plain directory is
    // created below, it takes precedence.
    EXPECT_EQ(RunJavaUtils::GetInstallJvmPath(root / "prog.7").string(), dir.str() + "/repository.7/jre");
    std::filesystem::create_directories(dir / "repository/jre");
    EXPECT_EQ(RunJavaUtils::GetInstallJvmPath(root / "prog.7").string(), dir.str() + "/repository/jre");

    std::filesystem::create_directories(dir / "a/b");
    // The temporary directory may itself be reached through a symbolic link, so the expected paths
    // start from its resolved form.
    const std::string canonical = std::filesystem::canonical(dir.path()).string();
    const auto paths = RunJavaUtils::MakePathsCanonicalAndAbsolute(
        {path("a/b/../b"), path(""), path("/abs/kept"), path("a")}, root);
    // Four paths go in and three come out, because the empty one is dropped; the order of the
    // others stays. Asserted so that the indexing below is valid.
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0].string(), canonical + "/a/b");
    // An absolute path is passed through even though it does not exist, whereas a relative one is
    // resolved against the root and has to exist, as the last check shows.
    EXPECT_EQ(paths[1].string(), "/abs/kept");
    EXPECT_EQ(paths[2].string(), canonical + "/a");
    EXPECT_THROW(RunJavaUtils::MakePathsCanonicalAndAbsolute({path("missing")}, root), std::runtime_error);
}
