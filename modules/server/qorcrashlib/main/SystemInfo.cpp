/*
 * Passes each question about the machine on to the platform layer, Qt or uname and keeps no
 * answer; callers share one object through GetInstance, which also returns a test's replacement.
 */
#include "SystemInfo.h"

#include "qorcoreplatform/TSystem.h"
#include "qorsys/TFormat.h"

#include <QLocale>

#include <sys/utsname.h>

namespace QorErrorReporting {

SystemInfo* SystemInfo::GetInstance()
{
    return Singleton<SystemInfo>::GetInstance();
}

TString SystemInfo::OSName()
{
    return TSystem::OSShortName();
}

TString SystemInfo::OSVersion()
{
    const TSystem::Version v = TSystem::OSVersion();
    return TFormatVerbatim(u"%1.%2.%3", v.major, v.minor, v.patch);
}

TString SystemInfo::OSArchitecture()
{
    struct utsname u {};
    if (::uname(&u) != 0)
        return u"unknown";
    return TString::fromUtf8(u.machine);
}

TString SystemInfo::OSLocale()
{
    // The system's own locale: QLocale::setDefault does not affect it, while a default-constructed
    // QLocale would follow that call.
    return QLocale::system().name();
}

TString SystemInfo::ProcessorName()
{
    return TSystem::Processor();
}

TString SystemInfo::ComputerName()
{
    return TSystem::ComputerName();
}

TString SystemInfo::DomainName()
{
    return TSystem::ComputerDNSDomainName();
}

TUUID SystemInfo::CreateTUUID()
{
    return TUUID::CreateUUID();
}

} // namespace QorErrorReporting
