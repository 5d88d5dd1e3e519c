#pragma once
// Facts about the machine for crash manifests and log-upload metadata. Every fact is
// asked anew at each call; every operation is virtual so a test instance can supply
// fixed facts.

#include "Singleton.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/TString.h"

namespace QorErrorReporting {

class SystemInfo {
public:
    SystemInfo() = default;
    virtual ~SystemInfo() = default;

    static SystemInfo* GetInstance();

    // The distribution's name ("Debian GNU/Linux"), else the kernel's.
    virtual TString OSName();
    // "major.minor.patch" in decimal, missing numbers 0 ("12.0.0").
    virtual TString OSVersion();
    // The machine field of uname ("x86_64"); "unknown" when uname fails.
    virtual TString OSArchitecture();
    // Language and territory joined by an underscore ("en_US").
    virtual TString OSLocale();
    virtual TString ProcessorName();
    virtual TString ComputerName();
    // From local configuration only; no name server is asked. May be empty.
    virtual TString DomainName();
    virtual TUUID CreateTUUID();

private:
    QOR_SINGLETON_MEMBERS(SystemInfo);
};

} // namespace QorErrorReporting
