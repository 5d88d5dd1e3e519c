/*
 * Gathers facts about the system, the account and the process from small system files and libc
 * calls. File text goes through ReadSmallTextFile into parsers that take only text, and an empty
 * result sends the caller to its next source, such as uname. FindHomePath tries HOME before the
 * password database, and HomePath turns its empty answer into an exception. A lookup override and
 * an environment flag are the state kept for the whole process.
 */
#include "qorcoreplatform/TSystem.h"

#include "qorcoreplatform/TFile.h"
#include "qorsys/QorErrorsError.h"
#include "qorsys/QorvaneException.h"
#include "qorsys/TFormat.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace {

// A failure to open or read becomes empty text; the parsers then find nothing, and the callers
// fall back without handling errors themselves.
TString ReadSmallTextFile(const char* path)
{
    // /proc files report size 0, so read until the end; the limit keeps an odd file
    // from growing us.
    constexpr std::size_t kLimit = 4 << 20;
    try {
        TFile file(TPath(path), TFile::Mode::Read);
        std::string bytes;
        char buf[16384];
        // The limit is tested before each read, so the text may pass 4 MiB by less than one
        // buffer. Whatever follows is dropped without an error.
        while (bytes.size() < kLimit) {
            const std::size_t n = file.Read(buf, sizeof buf);
            if (n == 0)
                break;
            bytes.append(buf, n);
        }
        return TString::fromUtf8(bytes);
    } catch (const QorvaneException&) {
        return TString();
    }
}

TString Unquote(TString value)
{
    value = value.trimmed();
    // The size test keeps a lone quote from counting as both opening and closing mark. Only a
    // matching pair is removed.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    return value;
}

TString HostName()
{
    // POSIX does not promise a terminating zero when the name is cut. The zeroed buffer and the
    // length one short of its size guarantee one.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return TString();
    return TString::fromUtf8(name);
}

struct utsname Uname()
{
    struct utsname u {};
    ::uname(&u);
    return u;
}

} // namespace

TString TSystem::EnvironmentString(const TString& name, const TString& defaultValue)
{
    const char* value = std::getenv(name.toStdString().c_str());
    // A variable that is set but empty gives an empty text, not the default.
    return value ? TString::fromLocal8Bit(value) : defaultValue;
}

TString TSystem::OsReleaseValue(const TString& osReleaseText, const TString& key)
{
    // With the "=" in the prefix, a search for "VERSION" does not stop at a "VERSION_ID=" line.
    const TString prefix = key + u"=";
    for (const QString& line : osReleaseText.split(u'\n')) {
        if (line.startsWith(prefix))
            return Unquote(line.mid(prefix.size()));
    }
    return TString();
}

TSystem::Version TSystem::ParseVersion(const TString& text)
{
    Version v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    qsizetype pos = 0;
    for (unsigned* part : parts) {
        const qsizetype start = pos;
        unsigned long long n = 0;
        // The bound is tested before each digit, so n goes at most one digit past UINT_MAX, which
        // unsigned long long holds without overflow.
        while (pos < text.size() && text.at(pos).isDigit() && n <= UINT_MAX)
            n = n * 10 + unsigned(text.at(pos++).digitValue());
        // A part without digits or above UINT_MAX ends the parse; it and the later parts stay 0.
        // "22.04" gives 22, 4, 0, and "1.2.3-rc" gives 1, 2, 3.
        if (pos == start || n > UINT_MAX)
            break;
        *part = unsigned(n);
        if (pos >= text.size() || text.at(pos) != u'.')
            break;
        ++pos;
    }
    return v;
}

TString TSystem::CpuInfoModel(const TString& cpuInfoText)
{
    // x86 names the model "model name"; other architectures use other keys.
    for (const char16_t* key : {u"model name", u"Model", u"cpu model", u"Processor", u"cpu"}) {
        // The whole text is searched for one key before the next is tried, so a "model name" line
        // wins over a "cpu" line that stands earlier. Lines with a blank value are passed over.
        for (const QString& line : cpuInfoText.split(u'\n')) {
            const qsizetype colon = line.indexOf(u':');
            if (colon < 0 || line.left(colon).trimmed() != QStringView(key))
                continue;
            const TString value = line.mid(colon + 1).trimmed();
            if (!value.isEmpty())
                return value;
        }
    }
    return TString();
}

TString TSystem::ResolvConfDomain(const TString& resolvConfText)
{
    TString search;
    for (const QString& raw : resolvConfText.split(u'\n')) {
        // simplified() turns tabs and runs of blanks into single spaces, so the split also works
        // on tab-separated entries.
        const QStringList words = raw.simplified().split(u' ', Qt::SkipEmptyParts);
        if (words.size() < 2)
            continue;
        if (words[0] == u"domain")
            return words[1];
        // A search entry is only remembered, because a later domain line still takes precedence:
        // "search x y" followed by "domain z" gives "z", and without the second line "x".
        if (words[0] == u"search" && search.isEmpty())
            search = words[1];
    }
    return search;
}

TString TSystem::OSShortName()
{
    const TString name = OsReleaseValue(ReadSmallTextFile("/etc/os-release"), u"NAME");
    return name.isEmpty() ? TString::fromUtf8(Uname().sysname) : name;
}

TSystem::Version TSystem::OSVersion()
{
    const TString id = OsReleaseValue(ReadSmallTextFile("/etc/os-release"), u"VERSION_ID");
    return ParseVersion(id.isEmpty() ? TString::fromUtf8(Uname().release) : id);
}

TString TSystem::Processor()
{
    const TString model = CpuInfoModel(ReadSmallTextFile("/proc/cpuinfo"));
    return model.isEmpty() ? TString::fromUtf8(Uname().machine) : model;
}

TString TSystem::ComputerName()
{
    const TString host = HostName();
    const qsizetype dot = host.indexOf(u'.');
    return dot < 0 ? host : TString(host.left(dot));
}

TString TSystem::ComputerDNSDomainName()
{
    const TString host = HostName();
    const qsizetype dot = host.indexOf(u'.');
    // "pc.lan" gives "lan". A host name ending in its first dot has no domain part and goes on to
    // resolv.conf.
    if (dot >= 0 && dot + 1 < host.size())
        return host.mid(dot + 1);
    return ResolvConfDomain(ReadSmallTextFile("/etc/resolv.conf"));
}

namespace {
// Atomic so that one thread may set it while others read it. A thread that reads true also sees
// what the setting thread wrote before the store.
std::atomic<bool> g_environmentComplete{false};
}

void TSystem::DoneInitializingEnvironmentVariables()
{
    g_environmentComplete.store(true);
}

bool TSystem::IsDoneInitializingEnvironmentVariables()
{
    return g_environmentComplete.load();
}

std::string TSystem::Local8BitEncoding()
{
    return "UTF-8";
}

namespace {

// Read and replaced without a lock, so it must be set while no other thread is asking for the home
// directory.
std::function<std::string()> g_passwordDatabaseHome;

// The home directory the password database names for the account ("" for none).
std::string PasswordDatabaseHome()
{
    if (g_passwordDatabaseHome)
        return g_passwordDatabaseHome();
    std::vector<char> buffer(16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small. It grows fourfold from 16384 to 1048576 bytes; if
        // that is still too little, the account counts as having no home.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        // A zero rc with a null found means there is no entry for the user. pw_dir points into
        // buffer, so its text is copied into the returned string before the buffer goes.
        return rc == 0 && found && found->pw_dir ? found->pw_dir : "";
    }
}

} // namespace

void SetPasswordDatabaseHomeForTests(std::function<std::string()> lookup)
{
    g_passwordDatabaseHome = std::move(lookup);
}

TPath FindHomePath()
{
    // An empty or relative HOME is passed over in favour of the database. An absolute one is taken
    // without checking that it exists.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return TPath::FromNative(home);
    // An account without a home is often given one that does not exist ("/nonexistent").
    const std::string home = PasswordDatabaseHome();
    struct stat st{};
    // For an empty string home[0] is the terminating zero, so "" fails here without a test of its
    // own.
    if (home[0] == '/' && ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return TPath::FromNative(home);
    return TPath();
}

TPath HomePath()
{
    TPath home = FindHomePath();
    // An empty path must not reach callers: joined with ".config" it would give a path relative to
    // the current directory.
    if (home.IsEmpty())
        throw QorvaneException(TFormat(u"No home directory for user id %1: the environment variable HOME is not set "
                                       u"and the password database names no home directory that exists. Set HOME "
                                       u"to a directory of this account.",
                                       std::uint64_t(::getuid())),
                               TError::ErrorInfo(QorErrorsError::NoHomeDirectory_0x3C2E7B01()));
    return home;
}

void TSystem::Sleep(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

long TSystem::TracerPid(const TString& procStatusText)
{
    for (const QStringView line : QStringView(procStatusText).split(u'\n')) {
        // The label is 10 characters long. "TracerPid:" followed by a tab and 4242 gives 4242;
        // text that is no number gives 0.
        if (line.startsWith(u"TracerPid:"))
            return line.mid(10).trimmed().toLong();
    }
    return 0;
}

bool TSystem::BeingDebugged()
{
    return TracerPid(ReadSmallTextFile("/proc/self/status")) != 0;
}
