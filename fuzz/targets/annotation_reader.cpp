// A crash-handler database dump, written by a process that crashed: its simple
// annotations are read, and a crash package is made of it, which follows the
// "crash-manifest-data" annotation to the application log it names (only inside the
// configured directories) and completes the crash's manifest.

#include "CrashArtifactFile.h"
#include "CrashPackage.h"
#include "CrashpadAnnotationReader.h"
#include "FuzzSupport.h"
#include "Json.h"
#include "qorsys/QorvaneException.h"

using namespace QorErrorReporting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& sandbox = qorfuzz::Sandbox::Get();
    sandbox.Reset();
    const TPath dump(sandbox.Write("dumps/worker/database/pending/01234567-89ab-cdef-0123-456789abcdef.dmp",
                                   qorfuzz::AsText(data, size)));
    bool named = false;
    for (const TString& key : {TString(u"crash-manifest-data"), TString(u"ver")}) {
        const std::optional<TString> value = ReadCrashpadSimpleAnnotation(dump, key);
        if (value && value->size() > 4 * 1024 * 1024)
            qorfuzz::Finding("an annotation value of " + std::to_string(value->size()) + " characters was read");
        named = named || (value && key == u"crash-manifest-data");
    }
    // The package is the slow part: made only when there is an annotation to follow.
    if (!named)
        return 0;

    CrashArtifactFileSet artifacts{CrashArtifactFile::Make(dump, size, DateTime::FromUnixTime(1714557600, true))};
    try {
        const CrashPackage package(u"01234567-89ab-cdef-0123-456789abcdef", artifacts, false);
        (void)package.GetFiles();
    } catch (const QorvaneException&) {
    } catch (const Json::TypeError&) {
    }
    return 0;
}
