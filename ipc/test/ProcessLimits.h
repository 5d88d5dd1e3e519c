#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

// How many descriptors this process has open.
inline size_t OpenDescriptorCount()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// CPU time this process has used, all threads together, in milliseconds.
inline long ProcessCpuMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// While it exists, the process cannot open one more descriptor: the limit sits at the lowest free number,
// every number below it being in use. The old limit comes back when it goes.
class NoSpareDescriptors
{
public:
    NoSpareDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = ::dup(0);
        if (lowestFree < 0)
            throw std::runtime_error("dup failed");
        ::close(lowestFree);
        rlimit low = m_saved;
        low.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~NoSpareDescriptors() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    NoSpareDescriptors(const NoSpareDescriptors&) = delete;
    NoSpareDescriptors& operator=(const NoSpareDescriptors&) = delete;

private:
    rlimit m_saved{};
};

// While it exists, the process may open at most `limit` descriptors (the soft limit); the old limit comes back
// when it goes.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lower = m_saved;
        lower.rlim_cur = limit;
        if (::setrlimit(RLIMIT_NOFILE, &lower) != 0)
            throw std::runtime_error("setrlimit failed");
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit m_saved{};
};
