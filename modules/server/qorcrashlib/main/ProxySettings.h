#pragma once
// The proxy of the crash reporter's configuration. The password is a secret: never
// log or show it.

#include "qorsys/TString.h"

namespace QorErrorReporting {

struct ProxySettings {
    TString host;
    int port = 0; // 0: not set
    TString userName;
    TString password;
};

} // namespace QorErrorReporting
