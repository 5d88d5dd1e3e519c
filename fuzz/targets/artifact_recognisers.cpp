// The artifact recognisers and their factory over a file name with its path, as the
// listing of a dump directory meets it. Input: the path ("@ROOT@" stands for the
// sandbox). Every fact a recognised artifact has must be readable, and the manifest
// entry it writes must make the same artifact again.

#include "CrashArtifactFile.h"
#include "FuzzSupport.h"
#include "Json.h"
#include "qorsys/QorvaneException.h"

using namespace QorErrorReporting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const TPath path(TString::fromUtf8(qorfuzz::WithRoot(qorfuzz::AsText(data, size))));
    const DateTime written = DateTime::FromUnixTime(1714557600, true);
    const std::shared_ptr<CrashArtifactFile> artifact = CrashArtifactFile::Make(path, size, written);
    if (!artifact)
        qorfuzz::Finding("the factory recognised nothing, not even an Unknown artifact");

    (void)artifact->IsPrimaryDumpFile();
    if (artifact->HasCrashCorrelationId())
        (void)artifact->GetCrashCorrelationId().ToString(1);
    if (artifact->HasCrashTimestamp())
        (void)artifact->GetCrashTimestamp();
    if (artifact->HasProcessStartDateTime())
        (void)artifact->GetProcessStartDateTime();
    if (artifact->HasGuidInFilename())
        (void)artifact->GetGuidInFilename().ToString(1);
    if (artifact->HasPid())
        (void)artifact->GetCrashProcessId();
    (void)CrashArtifactFile::ConvertArtifactTypeToString(artifact->GetType());

    const Json::Object entry = artifact->ToJsonObject();
    std::shared_ptr<CrashArtifactFile> again;
    try {
        again = CrashArtifactFile::Make(entry);
    } catch (const QorvaneException& e) {
        qorfuzz::Finding("the manifest entry of '" + path.NativeString().toStdString() +
                         "' does not make the artifact again: " + e.what());
    }
    if (again->GetType() != artifact->GetType() || again->GetFullFilename() != artifact->GetFullFilename() ||
        again->GetCrashProcessName() != artifact->GetCrashProcessName() ||
        again->GetCrashProcessId() != artifact->GetCrashProcessId() || again->GetSize() != artifact->GetSize())
        qorfuzz::Finding("the manifest entry of '" + path.NativeString().toStdString() + "' makes another artifact: " +
                         Json::Write(Json::Value(entry)));
    return 0;
}
