#pragma once

namespace QorErrorReporting {

// The kinds of a logs upload.
enum class LogsType : int {
    Application = 0,
    Upgrade = 1,
    ReproLogs = 2,
    HealthCheck = 3,
    DeploymentReview = 4,
};

} // namespace QorErrorReporting
