#pragma once
// The HTTP CONNECT proxy of tests/peers (Basic authentication) in a child process, and
// its log of CONNECT requests (target, "auth" outcome, user, status; never the password).

#include "testsupport/PeerProcess.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qortest {

class ConnectProxyPeer {
public:
    ConnectProxyPeer(const std::string& workdir, const std::string& user, const std::string& password)
        : m_log(workdir + "/proxy.jsonl")
    {
        std::filesystem::create_directories(workdir);
        const std::string out = workdir + "/proxy.stdout";
        m_process = std::make_unique<PeerProcess>("connect_proxy.py",
                                                  std::vector<std::string>{"--user", user, "--password", password,
                                                                           "--log", m_log},
                                                  out, workdir + "/proxy.stderr");
        m_process->WaitUntil([&] { return PeerProcess::Slurp(out).find('\n') != std::string::npos; });
        m_port = nlohmann::json::parse(PeerProcess::Slurp(out))["port"];
    }

    int Port() const { return m_port; }

    // Each CONNECT once it was answered.
    std::vector<nlohmann::json> Connects() const
    {
        std::vector<nlohmann::json> entries;
        std::istringstream in(PeerProcess::Slurp(m_log));
        for (std::string line; std::getline(in, line);) {
            auto entry = nlohmann::json::parse(line);
            if (entry.value("event", "") == "answered")
                entries.push_back(std::move(entry));
        }
        return entries;
    }

private:
    std::string m_log;
    std::unique_ptr<PeerProcess> m_process;
    int m_port = 0;
};

} // namespace qortest
