#pragma once
// Runs one of the test peers in tests/peers (Debian's /usr/bin/python3) as a child
// process, with its standard output and error in files, and ends it (SIGTERM, then
// SIGKILL after a bounded wait) when the object goes.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qortest {

class PeerProcess {
public:
    // `script` is a file name in tests/peers; `args` follow it.
    PeerProcess(const std::string& script, const std::vector<std::string>& args, const std::string& stdoutPath,
                const std::string& stderrPath)
        : m_stdoutPath(stdoutPath), m_stderrPath(stderrPath)
    {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(QOR_PEERS_DIR) + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot start " + script);
    }
    ~PeerProcess() { Stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool Running()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    void Stop()
    {
        if (!Running())
            return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 200 && Running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Running()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    // Waits until `ready` returns true, at most `timeout`; throws with the peer's error
    // output when it exits or the time runs out first.
    template <typename Ready>
    void WaitUntil(Ready ready, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ready()) {
            if (!Running() || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("test peer did not start: " + Slurp(m_stderrPath));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static std::string Slurp(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    pid_t m_pid = -1;
    std::string m_stdoutPath;
    std::string m_stderrPath;
};

} // namespace qortest
