#pragma once
// PENDING: the registration object of the connection classes is built with the
// connector registration; until then Populate installs nothing.

#include "qorsys/StartupTrace.h"

class RegisterProDataSources {
public:
    static void Populate() { StartupTrace::Scope trace("RegisterProDataSources::Populate"); }
};
