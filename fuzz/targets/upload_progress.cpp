// The upload progress record ("<package>.uploaded.parts") loaded from its file, as a
// resumed upload loads it.

#include "PackageUploadProgress.h"
#include "RecordFuzzing.h"

using namespace QorErrorReporting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Runs share one process and sandbox, so a finding must depend on this input alone.
    qorfuzz::Sandbox::Get().Reset();
    const std::string relative = "data/worker.4711.uploaded.parts";
    const auto progress = qorfuzz::LoadRecord<PackageUploadProgress>(qorfuzz::AsText(data, size), relative);
    // Input that yields no record is an ordinary outcome, not a finding.
    if (!progress)
        return 0;
    const int parts = progress->GetPartCount();
    // Zero parts passes only when the package size is not positive: 100 bytes counted as 0 parts
    // is a finding, while any positive count passes.
    if (parts < 0 || (progress->GetPackageFileSize() > 0 && parts == 0))
        qorfuzz::Finding("an upload of " + std::to_string(progress->GetPackageFileSize()) + " bytes in parts of " +
                         std::to_string(progress->GetPartSize()) + " bytes counts " + std::to_string(parts) + " parts");
    (void)progress->GetPartNumToTagMap()->size();
    qorfuzz::CheckSavedRecordReadsBack(*progress, relative);
    return 0;
}
