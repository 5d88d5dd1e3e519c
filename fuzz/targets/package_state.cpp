// A package state file in the data directory, loaded as a crash package and as a logs
// package, as the package manager loads the packages of earlier runs. A crash package
// also loads the manifest its record names; both answer their getters afterwards.

#include "CrashPackage.h"
#include "LogsPackage.h"
#include "RecordFuzzing.h"

using namespace QorErrorReporting;

namespace {

template <typename T>
void Exercise(std::string_view input, const std::string& relative)
{
    const std::shared_ptr<T> package = qorfuzz::LoadRecord<T>(input, relative);
    if (!package)
        return;
    (void)package->ToString();
    (void)package->GetUploadResults();
    try {
        (void)package->GetPackageUploadName();
        (void)package->IsPartiallyUploaded();
    } catch (const QorvaneException&) {
    } catch (const Json::TypeError&) {
    }
    qorfuzz::CheckSavedRecordReadsBack(*package, relative);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A state file is the reporter's own record in its owner-only data directory: the
    // files it names (the manifest in a dump directory, the progress record) are read
    // as it names them. Outside the sandbox they are missing files here; creating,
    // changing or removing anything there is still a finding.
    qorfuzz::Sandbox::Get().RefuseReadingOutside();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::Sandbox::Get().Reset();
    const std::string_view input = qorfuzz::AsText(data, size);
    Exercise<CrashPackage>(input, "data/worker.4711.crash-package.pending");
    Exercise<LogsPackage>(input, "data/logs.zip.logs-package.pending");
    return 0;
}
