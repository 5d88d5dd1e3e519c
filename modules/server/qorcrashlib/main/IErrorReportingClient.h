#pragma once

namespace QorErrorReporting {

// One reporter mode ("send-crashes", "send-logs"), made by ErrorReportingClientFactory
// and run once by the driver. Run throws what the driver should turn into an exit
// status; returning means the work is done.
class IErrorReportingClient {
public:
    virtual void Run() = 0;
    virtual ~IErrorReportingClient() = default;
};

} // namespace QorErrorReporting
