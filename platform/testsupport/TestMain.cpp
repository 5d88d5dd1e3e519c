// The main of every unit-test program: gtest's, and the suite's policy for skipped tests.
// Every skipped test's reason is added to the file $QOR_SKIP_REPORT names, one line each.
// When $QOR_ALLOWED_SKIP_REASONS names the file of allowed reasons (scripts/test sets both), a
// test skipped for a reason that starts with none of them fails instead.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The file of allowed reasons, one a line ('#' starts a comment), or "" when every reason is allowed.
std::string AllowedSkipReasonsFile()
{
    const char* file = std::getenv("QOR_ALLOWED_SKIP_REASONS");
    return file ? file : "";
}

// Whether `reason` starts with one of the allowed reasons (always, when there is no list).
// A list that cannot be read allows nothing.
bool SkipAllowed(const std::string& reason)
{
    const std::string file = AllowedSkipReasonsFile();
    if (file.empty())
        return true;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        if (reason.compare(0, line.size(), line) == 0 &&
            (reason.size() == line.size() || reason[line.size()] == ':'))
            return true;
    }
    return false;
}

// Adds "<test>: <reason>" to the file $QOR_SKIP_REPORT names, when it names one. One write of
// one line, so that tests running side by side do not mix their lines.
void ReportSkip(const std::string& test, const std::string& reason)
{
    const char* file = std::getenv("QOR_SKIP_REPORT");
    if (!file || !*file)
        return;
    std::string line = test + ": " + reason;
    for (char& c : line)
        if (c == '\n')
            c = ' ';
    line += '\n';
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // The report is a courtesy: the test's own output names the reason too.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

class SkipPolicyListener : public ::testing::EmptyTestEventListener {
public:
    // Runs before gtest's own printer reports the test (end events go in reverse order), so
    // that a refused skip is reported as a failure.
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        const ::testing::TestResult& result = *test.result();
        if (!result.Skipped())
            return;
        std::string reason;
        for (int i = 0; i < result.total_part_count(); ++i)
            if (result.GetTestPartResult(i).skipped())
                reason = result.GetTestPartResult(i).message();
        const std::string name = std::string(test.test_suite_name()) + "." + test.name();
        ReportSkip(name, reason);
        if (!SkipAllowed(reason))
            ADD_FAILURE() << "skipped for a reason that is not allowed here (" << AllowedSkipReasonsFile()
                          << "): " << reason;
    }
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipPolicyListener);
    return RUN_ALL_TESTS();
}
