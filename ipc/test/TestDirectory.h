#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

// A fresh directory under the temporary directory, removed with everything in it at the end of the test.
class TestDirectory
{
public:
    TestDirectory()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qoripc-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TestDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};
