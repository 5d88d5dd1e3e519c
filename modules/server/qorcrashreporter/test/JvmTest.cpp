/*
 * Drives the Jvm wrapper from a missing library up to real Java calls. The failures that come
 * before a JVM exists are tested in the test process itself, in the order in which loading meets
 * them. Cases that create a JVM run as death tests in child processes and report back through the
 * exit code and standard error. Such a child sets a flag first, which the leak checker's hook
 * reads when the child exits.
 */
#include "Jvm.h"

#include "ClogCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

using TinyPath::path;

namespace {

// Set in a process that creates a JVM. Such a process is not checked for leaks at its exit: the
// leak checker's stop-the-world tracer crashes on the JVM's threads (the JVM takes SIGSEGV for
// its own ends), and a JVM, once created, is never taken down anyway.
std::atomic<bool> g_createsAJvm{false};

// The path is fixed when the tests are built and need not exist on the machine; JvmProcessTest
// skips its cases when it does not.
const path kLibJvm(QOR_TEST_LIBJVM);
const std::string kClassPathOption = std::string("-Djava.class.path=") + QOR_TEST_JAVA_PROBE_DIR;

// Turns the outcome into text, so that a call that wrongly succeeds shows up as "(no error)" in
// the comparison. Exceptions other than runtime_error pass through and fail the test.
std::string Error(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// dladdr names the library that holds the address of getpid. This yields a file that loads
// properly but is no JVM, without a fixed path that differs between systems.
std::string LibcPath()
{
    Dl_info info {};
    ::dladdr(reinterpret_cast<void*>(&::getpid), &info);
    return info.dli_fname;
}

} // namespace

// Asked by the leak checker of a sanitizer build before its check at exit.
extern "C" int __lsan_is_turned_off()
{
    // A nonzero answer makes the checker skip its leak check. The parent process never sets the
    // flag, so it is still checked.
    return g_createsAJvm ? 1 : 0;
}

// Each case gets one step further than the one before: no path, no such file, a file that is not a
// library, and a library without the JVM's entry point.
TEST(JvmTest, LibraryProblemsFailBeforeAnyJvmExists)
{
    RunJavaUtils::Logger logger(true, RunJavaUtils::TRACE);
    qortest::TempDir dir;
    qortest::WriteFile(dir / "not-a-library.so", "plain text");
    {
        // The capture ends with this block, because the later cases find a file and go on to load
        // it, where log lines are allowed.
        ClogCapture capture;
        EXPECT_EQ(Error([&] { Jvm(path(), {}, logger); }), "Java JVM library is not specified.");
        EXPECT_EQ(Error([&] { Jvm(path(dir / "missing.so"), {}, logger); }),
                  "JVM library not found: " + dir / "missing.so");
        EXPECT_EQ(capture.Text(), ""); // nothing logged before the library is found
    }
    // The end of the message is the dynamic loader's own text, so only the start is compared:
    // rfind with position 0 can match nowhere but at the front.
    const std::string notLibrary = Error([&] { Jvm(path(dir / "not-a-library.so"), {}, logger); });
    EXPECT_EQ(notLibrary.rfind("Failed to load library '" + dir / "not-a-library.so" + "'.  ", 0), 0u) << notLibrary;
    EXPECT_EQ(Error([&] { Jvm(path(LibcPath()), {}, logger); }), "Could not load JNI_CreateJavaVM from jvm shared library");
}

TEST(JvmTest, ResultCodesAndJvmPath)
{
    // Zero is JNI's success code and must pass silently; any other code is put in front of the
    // given text.
    EXPECT_NO_THROW(checkJniResult(0, "ok"));
    EXPECT_EQ(Error([] { checkJniResult(-1, "Failed to initialize Java VM."); }),
              "Error -1: Failed to initialize Java VM.");
    // The home directory is joined as given, without tidying: a trailing slash leaves a double
    // one, which the system treats as a single slash.
    EXPECT_EQ(Jvm::GetJvmPath(path("/opt/jre")).string(), "/opt/jre/lib/server/libjvm.so");
    EXPECT_EQ(Jvm::GetJvmPath(path("/opt/jre/")).string(), "/opt/jre//lib/server/libjvm.so");
    EXPECT_EQ(Error([] { Jvm::GetJvmPath(path()); }), "JRE home is not specified.");
}

// A process can create one JVM only: each case that creates one runs in a fresh process.
class JvmProcessTest : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running at all, so no child process is started
    // without a JVM library.
    void SetUp() override
    {
        if (!kLibJvm.exists())
            GTEST_SKIP() << "no JVM for this architecture: no " << kLibJvm.string();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// The error is printed as well as matched, because EXPECT_EXIT looks for its pattern in the
// child's standard error. The code after "Error" is left open as any negative number.
TEST_F(JvmProcessTest, UnrecognisedOptionFailsCreation)
{
    EXPECT_EXIT(
        {
            g_createsAJvm = true;
            RunJavaUtils::Logger logger(false);
            const std::string error = Error([&] { Jvm(kLibJvm, {"-XX:+NoSuchOptionAnywhere"}, logger); });
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(std::regex_match(error, std::regex("Error -\\d+: Failed to initialize Java VM\\.")) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Failed to initialize Java VM.");
}

// The probe's record method writes its arguments after the first, one per line, to the file named
// by the first, which shows what reached Java; "\xc3\xa9" is a two-byte UTF-8 letter that must
// survive the trip. The inner block closes before std::exit, because exit does not destroy local
// objects and the Jvm's destructor has to run as part of the test.
TEST_F(JvmProcessTest, CreatesCallsStaticMethodsAndDestroys)
{
    EXPECT_EXIT(
        {
            g_createsAJvm = true;
            qortest::TempDir dir;
            RunJavaUtils::Logger logger(true, RunJavaUtils::TRACE);
            int failures = 0;
            auto check = [&](bool ok, const std::string& what) {
                // A failed gtest expectation in the child would not reach the parent, so failures
                // are counted here and handed over as the exit code. The text goes to standard
                // error by fprintf, which the capture of std::clog leaves alone.
                if (!ok) {
                    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
                    ++failures;
                }
            };
            {
                ClogCapture capture;
                Jvm jvm(kLibJvm, {kClassPathOption, "-Xmx64m"}, logger);
                const std::string log = capture.Text();
                check(log.find("[INFO] ") != std::string::npos &&
                          log.find(" : Loading JVM library " + kLibJvm.string() + "\n") != std::string::npos,
                      "load line: " + log);
                check(log.find(" : JVM options: " + kClassPathOption + " -Xmx64m\n") != std::string::npos,
                      "options line: " + log);

                // Dotted and slashed class names name the same class.
                jvm.ExecuteStaticVoidMethod("probe.JvmProbe", "record", {dir / "dotted", "a b", "\xc3\xa9"});
                check(qortest::ReadFile(dir / "dotted") == "a b\n\xc3\xa9\n", "dotted call");
                jvm.ExecuteStaticVoidMethod("probe/JvmProbe", "record", {dir / "slashed"});
                check(qortest::ReadFile(dir / "slashed").empty() && std::filesystem::exists(dir / "slashed"),
                      "slashed call");
                jvm.ExecuteStaticVoidMethod("probe.JvmProbe", "requireEmpty", {});

                // Java exceptions come back with their text and are cleared.
                std::string error = Error([&] { jvm.ExecuteStaticVoidMethod("probe.JvmProbe", "fail", {"x", "y"}); });
                check(error == "java.lang.IllegalStateException: probe failure: x,y", "exception text: " + error);
                error = Error([&] { jvm.ExecuteStaticVoidMethod("probe.JvmProbe", "noArray", {}); });
                check(error.find("java.lang.NoSuchMethodError") == 0 && error.find("noArray") != std::string::npos,
                      "missing method: " + error);
                error = Error([&] { jvm.ExecuteStaticVoidMethod("probe.Missing", "main", {}); });
                check(error.find("java.lang.NoClassDefFoundError") == 0 &&
                          error.find("probe/Missing") != std::string::npos,
                      "missing class: " + error);
                check(Error([&] { jvm.ExecuteStaticVoidMethod("", "m", {}); }) == "Class name is not specified.",
                      "empty class name");
                check(Error([&] { jvm.ExecuteStaticVoidMethod("c", "", {}); }) == "Method name is not specified.",
                      "empty method name");
                // Still usable after the failures.
                jvm.ExecuteStaticVoidMethod("probe.JvmProbe", "record", {dir / "after", "ok"});
                check(qortest::ReadFile(dir / "after") == "ok\n", "call after failures");
            }
            std::exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
