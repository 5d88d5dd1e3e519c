/*
 * Starts the service script and waits for its service.json, whose fields then answer the getters.
 * Fault rules, releases, waits and state queries go as HTTP requests to the control address from
 * that file, through one blocking helper that throws when a request fails. The request log is read
 * from disk instead and needs no control call. Destroying the object ends the child process.
 */
#pragma once
// The local HTTPS collection service of tests/peers in a child process, with its control
// endpoint: where it listens, its CA, faults, the request log and what it received.

#include "testsupport/PeerProcess.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qortest {

class CollectionServicePeer {
public:
    // `mode` is "trusted", "untrusted" (self-signed) or "wrong-host"; `extraArgs` go to
    // the service as they are (e.g. "--any-user-agent").
    explicit CollectionServicePeer(const std::string& workdir, const std::string& mode = "trusted",
                                   const std::vector<std::string>& extraArgs = {})
        : m_dir(workdir)
    {
        std::filesystem::create_directories(workdir);
        std::vector<std::string> args{"--dir", workdir, "--mode", mode};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        const std::string ready = workdir + "/service.json";
        // A service.json left by an earlier run in the same directory would end the wait below at
        // once and hand out the old run's ports.
        std::filesystem::remove(ready);
        m_process = std::make_unique<PeerProcess>("collection_service.py", args, workdir + "/service.stdout",
                                                  workdir + "/service.stderr");
        // m_process is already set here, so when the wait or the parse throws, its destructor
        // still stops the child.
        m_process->WaitUntil([&] { return std::filesystem::exists(ready); });
        m_info = nlohmann::json::parse(PeerProcess::Slurp(ready));
    }

    std::string Url() const { return m_info["url"]; }
    std::string KeyUrl() const { return m_info["key_url"]; }
    std::string CaFile() const { return m_info["ca_file"]; }
    std::string KeyId() const { return m_info["key_id"]; }
    std::string PublicKeyPem() const { return PeerProcess::Slurp(m_info["public_key_file"]); }
    std::string PrivateKeyFile() const { return m_dir + "/rsa-private.pem"; }
    int Port() const { return m_info["port"]; }

    // Installs one fault rule (see tests/peers/fault_plan.py).
    void AddFault(const nlohmann::json& rule) { Control("POST", "/faults", rule.dump()); }
    void ClearFaults() { Control("DELETE", "/faults", ""); }
    int Release() { return Control("POST", "/release", "{}")["released"]; }
    bool WaitHeld(int count, int timeoutSeconds)
    {
        return Control("GET", "/wait?what=held&count=" + std::to_string(count) + "&timeout=" +
                                  std::to_string(timeoutSeconds), "")["ok"];
    }
    nlohmann::json State() { return Control("GET", "/state", ""); }

    // The request log, each entry logged before its reply; only `kind` when given.
    std::vector<nlohmann::json> Requests(const std::string& kind = "")
    {
        // The log is read from its start on each call, so the result is a snapshot. With a `kind`
        // given, entries that have no "kind" field are left out.
        std::vector<nlohmann::json> entries;
        std::istringstream in(PeerProcess::Slurp(m_info["request_log"]));
        for (std::string line; std::getline(in, line);) {
            auto entry = nlohmann::json::parse(line);
            if (kind.empty() || entry.value("kind", "") == kind)
                entries.push_back(std::move(entry));
        }
        return entries;
    }

private:
    nlohmann::json Control(const std::string& method, const std::string& path, const std::string& body)
    {
        CURL* easy = curl_easy_init();
        if (!easy)
            throw std::runtime_error("curl_easy_init failed");
        std::string reply;
        const std::string url = std::string(m_info["control_url"]) + path;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        // This also caps WaitHeld: a wait of more than 700 s ends in an exception here, not in a
        // returned false.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 700L);
        // POSTFIELDS alone would send a POST; CUSTOMREQUEST above puts the wanted method, such as
        // DELETE, in its place. curl keeps only pointers to the body and the headers, so both must
        // live until the transfer is over.
        if (method != "GET") {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        }
        // The unary plus turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt needs. Returning less than size * n would make curl abort the transfer.
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) {
            static_cast<std::string*>(user)->append(data, size * n);
            return size * n;
        });
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
        const CURLcode rc = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        // curl reports CURLE_OK for an HTTP error reply too, so the status is checked as well.
        if (rc != CURLE_OK || status != 200)
            throw std::runtime_error("collection service control " + method + " " + path + " failed: " + reply);
        return nlohmann::json::parse(reply);
    }

    std::string m_dir;
    std::unique_ptr<PeerProcess> m_process;
    nlohmann::json m_info;
};

} // namespace qortest
