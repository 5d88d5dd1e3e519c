#pragma once
// The options every command of qorcrashreporter shares.

#include "qorcoreplatform/TPath.h"
#include "qorsys/TString.h"

#include <cstdint>

namespace QorErrorReporting {

enum class CommandType : int {
    None = 0,
    Help = 1,
    SendCrashes = 2,
    SendLogs = 3,
    SimulateCrash = 4,
    WriteMinidump = 5,
    Version = 6,
};

enum class SourceType : int {
    None = 0,
    Server = 1,
    Desktop = 2,
};

struct CommandOptions {
    CommandType command = CommandType::None;
    TPath configFile;
    SourceType source = SourceType::None;
    // Comma-separated feature names or hex identifiers.
    TString featuresToEnable;
    TString featuresToDisable;
    TString crashDumpsTempDir;
    TString crashDumpsDir;
    // 0: no rotation. Never negative.
    std::int32_t rotateLogIntervalSeconds = 0;
};

} // namespace QorErrorReporting
