#pragma once
// The options of the "send-logs" command.

#include "LogsType.h"
#include "qorcoreplatform/TPath.h"
#include "qorcoreplatform/TUUID.h"
#include "qorsys/TString.h"

namespace QorErrorReporting {

struct SendLogsOptions {
    LogsType logsType = LogsType::Application;
    TPath zippedLogsFile;
    // The option's text unchanged: one or more addresses.
    TString emailAddresses;
    TString supportCaseNumber;
    TUUID podId; // null when not given
    TString domainName;
};

} // namespace QorErrorReporting
