#include "ErrorReportingClientFactory.h"

#include "qorsys/QorvaneException.h"

namespace {

// Stands in for the upload clients until uploading exists: it fails plainly, so that
// no run reports an upload that never happened.
class UploadNotAvailableClient final : public QorErrorReporting::IErrorReportingClient {
public:
    explicit UploadNotAvailableClient(const char16_t* what) : m_what(what) {}
    void Run() override { throw QorvaneException(TString(m_what) + u" is not built yet: nothing was uploaded."); }

private:
    const char16_t* m_what;
};

} // namespace

std::shared_ptr<QorErrorReporting::IErrorReportingClient> ErrorReportingClientFactory::CreateCrashUploadingClient(
    bool& /*uploadFullDumps*/, const TString& /*configFile*/)
{
    return std::make_shared<UploadNotAvailableClient>(u"Uploading crash packages");
}

std::shared_ptr<QorErrorReporting::IErrorReportingClient> ErrorReportingClientFactory::CreateZippedLogsUploadingClient(
    QorErrorReporting::LogsType /*logsType*/, const TPath& /*zippedLogsFile*/, const TString& /*emailAddresses*/,
    const TString& /*supportCaseNumber*/, const TUUID& /*podId*/, const TString& /*domainName*/,
    const TString& /*configFile*/)
{
    return std::make_shared<UploadNotAvailableClient>(u"Uploading logs");
}
