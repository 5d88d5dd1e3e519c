// The encryption record (".qormeta") of an encrypted package, loaded from its file.

#include "PackageEncryptionMetadata.h"
#include "RecordFuzzing.h"

using namespace QorErrorReporting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::Sandbox::Get().Reset();
    const std::string relative = "data/worker.4711.package.zip.qormeta";
    if (const auto record = qorfuzz::LoadRecord<PackageEncryptionMetadata>(qorfuzz::AsText(data, size), relative))
        qorfuzz::CheckSavedRecordReadsBack(*record, relative);
    return 0;
}
