// The file watch sees what the reporter's facade does not: opens, listings and changes
// made directly through the C library, judged where the path really leads. Each case
// runs one operation inside an input (as a fuzzer runs one) in a child process and
// checks whether it was a finding. A child ends with _exit: the sandbox is the parent's to
// remove at exit.

#include "FileWatch.h"
#include "FuzzSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

extern std::function<void()> g_watchProbe;
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// A directory beside the sandbox, made before it (the sandbox points TMPDIR inside).
const std::string& Outside()
{
    static const std::string outside = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qorfuzz-outside-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return fs::canonical(pattern).string();
    }();
    return outside;
}

std::string Root()
{
    return qorfuzz::Sandbox::Get().Root();
}

// Runs `operation` as the fuzzer runs an input.
void RunInput(std::function<void()> operation)
{
    g_watchProbe = std::move(operation);
    LLVMFuzzerTestOneInput(nullptr, 0);
    g_watchProbe = nullptr;
}

int OpenFor(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd >= 0)
        ::close(fd);
    return fd;
}

struct Case {
    const char* what;
    std::function<void()> operation;
    // The start of the finding's text; null when the operation is allowed.
    const char* finding;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.what;
}

class FileWatchTest : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite()
    {
        Outside();
        qorfuzz::Sandbox::Get();
    }
    static void TearDownTestSuite() { fs::remove_all(Outside()); }

    // Inside: a file and a link to the outside directory; outside: a file.
    void SetUp() override
    {
        fs::create_directories(Outside());
        qorfuzz::Sandbox::Get().Reset();
        qorfuzz::Sandbox::Get().Write("dumps/inside", "inside");
        fs::create_directory_symlink(Outside(), Root() + "/dumps/link");
        std::ofstream(Outside() + "/secret") << "secret";
    }
};

TEST_P(FileWatchTest, JudgesWhereThePathLeads)
{
    const Case& c = GetParam();
    if (c.finding)
        EXPECT_EXIT((RunInput(c.operation), ::_exit(0)), testing::KilledBySignal(SIGABRT),
                    std::string("==qorfuzz== FINDING: ") + c.finding);
    else
        EXPECT_EXIT((RunInput(c.operation), ::_exit(0)), testing::ExitedWithCode(0), "");
}

const Case kCases[] = {
    {"read outside", [] { OpenFor(Outside() + "/secret", O_RDONLY); }, "open outside the sandbox"},
    {"stream written outside", [] { std::ofstream(Outside() + "/new") << "x"; }, "fopen outside the sandbox"},
    {"read through a link inside", [] { OpenFor(Root() + "/dumps/link/secret", O_RDONLY); },
     "open outside the sandbox"},
    {"made through a link that leads nowhere yet",
     [] {
         fs::create_symlink(Outside() + "/not-yet", Root() + "/dumps/dangling");
         OpenFor(Root() + "/dumps/dangling", O_WRONLY | O_CREAT);
     },
     "open outside the sandbox"},
    {"climbing out with ..",
     [] { OpenFor(Root() + "/dumps/../" + fs::relative(Outside(), Root()).string() + "/secret", O_RDONLY); },
     "open outside the sandbox"},
    {"listed outside", [] { ::closedir(::opendir(Outside().c_str())); }, "opendir outside the sandbox"},
    {"directory made outside", [] { ::mkdir((Outside() + "/made").c_str(), 0700); }, "mkdir outside the sandbox"},
    {"renamed out", [] { std::rename((Root() + "/dumps/inside").c_str(), (Outside() + "/moved").c_str()); },
     "rename \\(to\\) outside the sandbox"},
    {"removed outside", [] { ::unlink((Outside() + "/secret").c_str()); }, "unlink outside the sandbox"},
    {"copied out", [] { fs::copy_file(Root() + "/dumps/inside", Outside() + "/copy"); }, "open outside the sandbox"},
    {"a system file read", [] { OpenFor("/etc/passwd", O_RDONLY); }, "open outside the sandbox"},
    {"written inside", [] { OpenFor(Root() + "/dumps/inside", O_WRONLY | O_TRUNC); }, nullptr},
    {"made and renamed inside",
     [] {
         OpenFor(Root() + "/data/new", O_WRONLY | O_CREAT | O_EXCL);
         std::rename((Root() + "/data/new").c_str(), (Root() + "/data/renamed").c_str());
     },
     nullptr},
    // These act on the link, never on what it names.
    {"a link removed", [] { ::unlink((Root() + "/dumps/link").c_str()); }, nullptr},
    {"exclusive create at a link", [] { OpenFor(Root() + "/dumps/link", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW); },
     nullptr},
    {"random bytes read", [] { OpenFor("/dev/urandom", O_RDONLY); }, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Operations, FileWatchTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.what;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// Outside an input (start-up, the fuzzer's own files) nothing is judged. Refusing to
// read outside turns a read there into a failure as not permitted, without a finding;
// a change there is still one.
TEST_F(FileWatchTest, JudgesOnlyInputsAndCanRefuseReading)
{
    EXPECT_GE(OpenFor(Outside() + "/secret", O_RDONLY), 0);
    EXPECT_EXIT(
        {
            qorfuzz::Sandbox::Get().RefuseReadingOutside();
            int fd = 0;
            int error = 0;
            RunInput([&] {
                fd = OpenFor(Outside() + "/secret", O_RDONLY);
                error = errno;
            });
            ::_exit(fd < 0 && error == EACCES ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            qorfuzz::Sandbox::Get().RefuseReadingOutside();
            RunInput([] { OpenFor(Outside() + "/secret", O_WRONLY); });
            ::_exit(0);
        },
        testing::KilledBySignal(SIGABRT), "==qorfuzz== FINDING: open outside the sandbox");
}

} // namespace
