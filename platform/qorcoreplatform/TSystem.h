#pragma once
// System queries: environment, operating system and machine facts. None of TSystem's
// throws; a fact that cannot be read is empty (or 0).

#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <functional>
#include <string>

class TSystem {
public:
    struct Version {
        unsigned major = 0;
        unsigned minor = 0;
        unsigned patch = 0;
    };

    // The variable's value; `defaultValue` when it is unset.
    static TString EnvironmentString(const TString& name, const TString& defaultValue = TString());

    // The distribution's name from /etc/os-release ("NAME"), else the kernel's name.
    static TString OSShortName();
    // The distribution's version numbers from /etc/os-release ("VERSION_ID"), else
    // the kernel release's; missing numbers are 0.
    static Version OSVersion();
    // The processor's model as /proc/cpuinfo names it, else the machine type.
    static TString Processor();
    // The host name without any domain part.
    static TString ComputerName();
    // The DNS domain the host belongs to, from local configuration only (the host
    // name's domain part, else the "domain" or first "search" entry of
    // /etc/resolv.conf); no name server is asked. Empty when none is configured.
    static TString ComputerDNSDomainName();

    // Blocks the calling thread for at least `milliseconds`.
    static void Sleep(unsigned milliseconds);
    // Whether a debugger (any tracer) is attached to this process.
    static bool BeingDebugged();

    // The parsers behind the facts above, over the files' text.
    static TString OsReleaseValue(const TString& osReleaseText, const TString& key);
    static Version ParseVersion(const TString& text);
    static TString CpuInfoModel(const TString& cpuInfoText);
    static TString ResolvConfDomain(const TString& resolvConfText);

    // Marks the process's environment variables as complete: the start-up steps have
    // set what the platform's libraries read at load time, so they may be loaded now.
    static void DoneInitializingEnvironmentVariables();
    static bool IsDoneInitializingEnvironmentVariables();

    // The name of the local 8-bit encoding, as text converters know it. This platform
    // always uses UTF-8 ("UTF-8").
    static std::string Local8BitEncoding();
    // The tracer's process id from /proc/<pid>/status text; 0 when none.
    static long TracerPid(const TString& procStatusText);
};

// The account's home directory: $HOME when it is set to an absolute path, else the home
// directory that the password database names for the account, when it exists. Every
// default directory of the programs derives from it (or from an XDG variable), never
// from a directory shared with other users. Throws QorvaneException, naming what is
// missing, when there is none.
TPath HomePath();
// As HomePath, but empty when there is none.
TPath FindHomePath();
// For tests: the home directory that the password database names for the account, as
// `lookup` gives it ("" for none), so that what a test checks does not depend on the
// account that runs it. An empty function gives the database's own answer again.
void SetPasswordDatabaseHomeForTests(std::function<std::string()> lookup);
