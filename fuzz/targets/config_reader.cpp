// The crash reporter's configuration file: the line reader, quoting, the
// "<%=ENV[NAME]%>" references and every typed getter over what was read. Input: the
// file ("@ROOT@" stands for the sandbox). A bad setting is a QorvaneException.

#include "Config.h"
#include "FuzzSupport.h"
#include "qorsys/QorvaneException.h"

#include <cstdlib>

using namespace QorErrorReporting;

// Sets the environment once, before libFuzzer runs the first input, then loads each input as a
// configuration file and calls the getters on the result. The variables are shared by all inputs,
// so a reference in a file can resolve to them. QOR_FUZZ_REFERENCE names itself: expanding its
// value yields the same reference again, so an expansion that kept rescanning its own output would
// never end.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Variables a configuration may name: plain, empty, and holding references again.
    ::setenv("QOR_FUZZ_DIR", (qorfuzz::Sandbox::Get().Root() + "/dumps").c_str(), 1);
    ::setenv("QOR_FUZZ_EMPTY", "", 1);
    ::setenv("QOR_FUZZ_REFERENCE", "<%=ENV[QOR_FUZZ_DIR]%>/<%=ENV[QOR_FUZZ_REFERENCE]%>", 1);
    ::setenv("qorcrashreporter_channel", "fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& sandbox = qorfuzz::Sandbox::Get();
    sandbox.Reset();
    const std::string path = sandbox.Write("config/qorcrashreporter.yml", qorfuzz::WithRoot(qorfuzz::AsText(data, size)));
    // Made anew for each input, so that no setting of an earlier file is held in this object.
    Config config;
    try {
        config.Initialize(TPath(path));
    } catch (const QorvaneException&) {
        // A file refused as a whole ends the run here: the getters are called only after
        // Initialize has succeeded.
        return 0;
    }
    // Each getter gets its own try block, so one bad setting does not keep the later getters from
    // running. Any other exception type escapes, and libFuzzer reports it as a crash.
    const auto get = [](auto&& getter) {
        try {
            getter();
        } catch (const QorvaneException&) {
        }
    };
    get([&] { (void)config.ProxySettings(); });
    get([&] { (void)config.RsaPublicKeyFile(); });
    get([&] { (void)config.LogDirectory(); });
    get([&] { (void)config.DataDirectory(); });
    get([&] { (void)config.CrashDumpDirectories(); });
    get([&] { (void)config.CrashDumpDirectoriesFollowSymlinks(); });
    get([&] { (void)config.QorvaneErrorReportingEncryptionPublicKeyUrl(); });
    get([&] { (void)config.CrashUploadUrl(); });
    get([&] { (void)config.ProductEdition(); });
    get([&] { (void)config.Channel(); });
    get([&] { (void)config.PreserveUploadedPackages(); });
    get([&] { (void)config.DisableCertValidation(); });
    get([&] { (void)config.HttpGetTimeout(); });
    get([&] { (void)config.HttpPostTimeout(); });
    get([&] { (void)config.HttpPutTimeout(); });
    get([&] {
        // Throwing is an accepted answer to a bad size; returning 0 is not.
        if (config.UploadPartSize() == 0)
            qorfuzz::Finding("an upload part size of 0 was accepted");
    });
    get([&] { (void)config.UploadBandwidthLimit(); });
    get([&] { (void)config.TestControllerName(); });
    get([&] { (void)config.DeleteCompletedDumps(); });
    get([&] { (void)config.FilenameExclusionRegex(); });
    get([&] { (void)config.GetBuildVersion(); });
    return 0;
}
