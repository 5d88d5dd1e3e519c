// Crashes on demand under the crash handler, for the black-box tests of the handler.
//
//   qorcore_crashme <scenario> <temp dump dir> <dump dir> <log file> [<jvm library>]
//
// Prints "dump=<path where the dump goes>" and then runs the scenario. Scenarios:
// segv (null write), abort, stack-overflow, threads (four threads fault at once),
// request (writes a dump and exits 0 while three other threads run), jvm (starts a Java
// virtual machine through the foreign-handler hook, with its error file in the dump
// directory, then faults).

#include "qorcore/CrashHandling.h"
#include "qorcoreplatform/TPath.h"

#include "../CrashOnDemand.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

// Under AddressSanitizer the crash signals must reach the crash handler under test, not
// the sanitizer's own handlers; other builds never call this.
extern "C" const char* __asan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:handle_sigtrap=0:"
           "allow_user_segv_handler=1";
}

namespace {

int RequestWithThreadsRunning()
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            while (!stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    const bool written = CrashHandling::WriteDump();
    stop.store(true);
    for (auto& t : threads)
        t.join();
    std::printf("written=%d\n", written ? 1 : 0);
    return written ? 0 : 1;
}

// The part of the JNI invocation interface that starting a virtual machine needs.
struct JavaVMOption {
    char* optionString;
    void* extraInfo;
};
struct JavaVMInitArgs {
    int version;
    int nOptions;
    JavaVMOption* options;
    unsigned char ignoreUnrecognized;
};
using CreateJavaVM = int (*)(void** vm, void** env, void* args);
constexpr int kJniVersion18 = 0x00010008;

[[noreturn]] void FaultUnderJvm(const char* library, const std::string& dumpDirectory)
{
    void* handle = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
    auto create = handle ? reinterpret_cast<CreateJavaVM>(dlsym(handle, "JNI_CreateJavaVM")) : nullptr;
    if (!create) {
        std::fprintf(stderr, "cannot load %s\n", library);
        std::exit(3);
    }
    std::string errorFile = "-XX:ErrorFile=" + dumpDirectory + "/hs_err_crashme_pid_%p.log";
    JavaVMOption options[] = {{errorFile.data(), nullptr}, {const_cast<char*>("-Xmx64m"), nullptr}};
    JavaVMInitArgs args{kJniVersion18, 2, options, 0};
    void* vm = nullptr;
    void* env = nullptr;
    int result = -1;
    CrashHandling::InstallForeignSignalHandlers([&] { result = create(&vm, &env, &args); });
    if (result != 0) {
        std::fprintf(stderr, "JNI_CreateJavaVM failed: %d\n", result);
        std::exit(3);
    }
    CrashOnDemand::NullWrite();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <scenario> <temp dump dir> <dump dir> <log file> [<jvm library>]\n", argv[0]);
        return 2;
    }
    const std::string scenario = argv[1];
    CrashHandling::StartupCrashHandler(TPath(argv[2]), TPath(argv[3]), TPath(argv[4]), CrashHandling::Options());
    std::printf("dump=%s\n", CrashHandling::GetDumpPath().ToUtf8().c_str());
    std::fflush(stdout);

    if (scenario == "segv")
        CrashOnDemand::NullWrite();
    if (scenario == "abort")
        std::abort();
    if (scenario == "stack-overflow")
        return CrashOnDemand::Recurse(0);
    if (scenario == "threads")
        CrashOnDemand::ThreadsFaultAtOnce(4);
    if (scenario == "request")
        return RequestWithThreadsRunning();
    if (scenario == "jvm" && argc > 5)
        FaultUnderJvm(argv[5], argv[3]);
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
}
