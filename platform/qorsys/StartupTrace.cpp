#include "qorsys/StartupTrace.h"

#include "qorsys/OwnerOnlyFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

thread_local int t_depth = 0;

const char* TracePath()
{
    const char* path = std::getenv("QOR_STARTUP_TRACE");
    return (path && *path) ? path : nullptr;
}

} // namespace

bool StartupTrace::Enabled()
{
    return TracePath() != nullptr;
}

void StartupTrace::Record(std::string_view line)
{
    const char* path = TracePath();
    if (!path)
        return;
    std::string text(std::size_t(t_depth) * 2, ' ');
    text.append(line);
    text.push_back('\n');
    // Opened per record so that a crash or an exit at any point loses nothing; one
    // write on an O_APPEND descriptor keeps lines of several threads whole.
    const int fd = OwnerOnlyFiles::OpenForWriting(path, O_WRONLY | O_APPEND, OwnerOnlyFiles::IfExists::Keep);
    if (fd < 0)
        return;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= std::size_t(n);
    }
    ::close(fd);
}

StartupTrace::Scope::Scope(std::string_view call)
{
    Record(call);
    ++t_depth;
}

StartupTrace::Scope::~Scope()
{
    --t_depth;
}
