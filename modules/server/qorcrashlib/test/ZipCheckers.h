#pragma once
// Checks a zip archive with tools that share no code with ours: unzip -t and Python's
// zipfile module.

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace qortest {

struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult RunCommand(const std::string& command)
{
    CommandResult result;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        result.output.append(buf, n);
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

inline std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// One line per entry, "name size compress_type YYYY-MM-DD hh:mm:ss", then "crc ok"
// when every entry reads back with a matching checksum (zipfile.testzip()).
inline CommandResult DescribeZipWithPython(const std::string& archive)
{
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    d = i.date_time\n"
        "    print('%s %d %d %04d-%02d-%02d %02d:%02d:%02d' % ((i.filename, i.file_size, i.compress_type) + d))\n"
        "print('crc ok' if z.testzip() is None else 'crc bad')\n";
    return RunCommand("/usr/bin/python3 -c " + Quote(script) + " " + Quote(archive));
}

inline CommandResult TestZipWithUnzip(const std::string& archive)
{
    return RunCommand("unzip -tq " + Quote(archive));
}

} // namespace qortest
