// The test hook: a local socket server that holds the run until the test says "continue".

#include "TestController.h"
#include "qorsys/QorvaneException.h"
#include "testsupport/ExpectThrown.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using QorErrorReporting::TestController;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// A test process's side: waits for the socket, then connects and sends `command`
// (nothing when null). Returns the socket file's permission bits, or -1 when it never
// appeared; keeps the connection open for `hold` after sending.
int Client(const std::string& path, const char* command, std::chrono::milliseconds hold = {})
{
    struct stat info {};
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (::stat(path.c_str(), &info) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && command)
        (void)!::write(fd, command, std::strlen(command));
    std::this_thread::sleep_for(hold);
    ::close(fd);
    return int(info.st_mode & 07777);
}

// The reporter runs the controller inside its application object; so do these tests.
void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "qorcrashlib_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

std::string FailureOf(TestController& controller, std::uint32_t* site = nullptr)
{
    const auto e = qortest::ExpectThrown<QorvaneException>([&] { controller.AwaitInstructionFromTest(); });
    if (site)
        *site = e.GetError().GetId();
    return e.GetMessage().toStdString();
}

} // namespace

TEST(TestController, ContinuesOnContinueFromTheSameUserOnly)
{
    EnsureApplication();
    qortest::TempDir dir;
    const std::string path = dir / "controller";
    auto client = std::async(std::launch::async, [&] { return Client(path, "continue"); });
    TestController(TString::fromStdString(path)).AwaitInstructionFromTest();
    // Owner read, write and execute; nothing for group or others.
    EXPECT_EQ(client.get(), 0700);
}

TEST(TestController, AnythingButTheExactCommandFails)
{
    EnsureApplication();
    qortest::TempDir dir;
    // The command is shown as a value: its line feed escaped.
    for (const auto& sent : {std::pair{"continue\n", "continue\\n"}, {"Continue", "Continue"}, {"stop", "stop"}}) {
        const char* command = sent.first;
        const char* shown = sent.second;
        SCOPED_TRACE(command);
        const std::string path = dir / "controller";
        auto client = std::async(std::launch::async, [&] { return Client(path, command, std::chrono::milliseconds(200)); });
        TestController controller(TString::fromStdString(path));
        std::uint32_t site = 0;
        EXPECT_EQ(FailureOf(controller, &site), "Received unsupported command '" + std::string(shown) +
                                                    "' from test.Only supported command is \"continue\".");
        EXPECT_EQ(site, 0x8F23ED77u);
        client.get();
    }
}

TEST(TestController, BoundedWaitsAndListenFailure)
{
    EnsureApplication();
    qortest::TempDir dir;
    const TString path = TString::fromStdString(dir / "controller");
    std::uint32_t site = 0;

    TestController nobody(path, 200);
    EXPECT_EQ(FailureOf(nobody, &site), "Timedout waiting for test to connect to test controller server '" +
                                             path.toStdString() + "'.");
    EXPECT_EQ(site, 0x8F23BBD0u);

    // Connects and sends nothing.
    auto silent = std::async(std::launch::async, [&] { return Client(path.toStdString(), nullptr, std::chrono::seconds(2)); });
    TestController waiting(path, 300);
    EXPECT_EQ(FailureOf(waiting, &site), "The test controller server '" + path.toStdString() +
                                             "' failed to wait for incoming data.");
    EXPECT_EQ(site, 0x8F233614u);
    silent.get();

    const TString nowhere = TString::fromStdString(dir / "missing/controller");
    TestController cannotListen(nowhere);
    EXPECT_EQ(FailureOf(cannotListen, &site), "Failed to start test controller server '" + nowhere.toStdString() + "'.");
    EXPECT_EQ(site, 0x8F23778Cu);
}
