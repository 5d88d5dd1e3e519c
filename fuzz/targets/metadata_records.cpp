// The metadata records of packages (".metadata" beside a state file), loaded from one
// file as the crash package's record and as the logs package's record.

#include "CrashPackageMetadata.h"
#include "LogPackageMetadata.h"
#include "RecordFuzzing.h"

using namespace QorErrorReporting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::Sandbox::Get().Reset();
    const std::string_view input = qorfuzz::AsText(data, size);
    const std::string crash = "data/worker.4711.crash-package.pending.metadata";
    if (const auto record = qorfuzz::LoadRecord<CrashPackageMetadata>(input, crash))
        qorfuzz::CheckSavedRecordReadsBack(*record, crash);
    const std::string logs = "data/logs.zip.logs-package.pending.metadata";
    if (const auto record = qorfuzz::LoadRecord<LogPackageMetadata>(input, logs))
        qorfuzz::CheckSavedRecordReadsBack(*record, logs);
    return 0;
}
