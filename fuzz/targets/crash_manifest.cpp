// A crash manifest beside a dump in the dump directory, where the crashed product may
// have written it: loaded, its artifacts re-made from their entries (only those inside
// the configured directories stay), and every value read back as the reporter reads it.

#include "CrashManifest.h"
#include "RecordFuzzing.h"

#include <filesystem>
#include <stdexcept>

using namespace QorErrorReporting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& sandbox = qorfuzz::Sandbox::Get();
    sandbox.Reset();
    const std::string relative = "dumps/0123456789abcdef0123456789abcdef.crash/worker.4711.manifest";
    const auto manifest = qorfuzz::LoadRecord<CrashManifest>(qorfuzz::AsText(data, size), relative);
    if (!manifest)
        return 0;
    const std::string root = sandbox.Root() + "/";
    for (const auto& artifact : manifest->GetCrashArtifactFiles())
        if (std::filesystem::path(artifact->GetFullFilename().NativeString().toStdString())
                .lexically_normal()
                .string()
                .rfind(root, 0) != 0)
            qorfuzz::Finding("a manifest artifact outside the configured directories was kept: " +
                             artifact->GetFullFilename().NativeString().toStdString());
    (void)manifest->ToRedactedString();
    for (const auto& [param, name] : CrashManifest::s_paramNamesMap) {
        try {
            (void)manifest->GetValueAsString(param);
        } catch (const Json::TypeError&) {
        }
        try {
            (void)manifest->GetValueAsBool(param);
        } catch (const Json::TypeError&) {
        }
        try {
            (void)manifest->GetValueAsLong(param);
        } catch (const Json::TypeError&) {
        }
    }
    try {
        (void)manifest->CompareManifestVersion(CrashManifest::s_ManifestVersion);
    } catch (const Json::TypeError&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    qorfuzz::CheckSavedRecordReadsBack(*manifest, relative);
    return 0;
}
