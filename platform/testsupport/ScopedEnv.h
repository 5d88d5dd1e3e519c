/*
 * Remembers what a variable held before its first change and puts that back in the destructor. The
 * environment belongs to the whole process, so other threads see the changes too.
 */
#pragma once
// Sets (or unsets) environment variables for one test and restores them afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace qortest {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    void Set(const std::string& name, const std::string& value)
    {
        Save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name)
    {
        Save(name);
        ::unsetenv(name.c_str());
    }
    // Proxy variables of the environment would route a test's loopback requests.
    void UnsetProxies()
    {
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "ALL_PROXY", "NO_PROXY"})
            Unset(name);
    }

private:
    void Save(const std::string& name)
    {
        // Only the first change saves: with A=1 outside, Set to 2 and then to 3 still restores 1.
        // Without this return the second call would save 2.
        if (m_saved.count(name))
            return;
        const char* value = std::getenv(name.c_str());
        // nullopt marks a variable that was not set, which the destructor unsets again.
        m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> m_saved;
};

} // namespace qortest
