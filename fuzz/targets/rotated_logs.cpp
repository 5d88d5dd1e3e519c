// The rotated-log chain reader over product log files. Input: files separated by a
// line "--next-file--": the first is the log copied beside a dump (the chain starts at
// the file its "open-log" event names), the others are the log directory's "app.txt",
// "app_1.txt", ... Paths inside the events may use "@ROOT@" for the sandbox. The chain
// lists at most 20 files, each inside the configured directories.

#include "FuzzSupport.h"
#include "RotatedLogsSet.h"
#include "qorsys/QorvaneException.h"

#include <filesystem>
#include <system_error>

using namespace QorErrorReporting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& sandbox = qorfuzz::Sandbox::Get();
    sandbox.Reset();
    const auto files = qorfuzz::Split(qorfuzz::AsText(data, size), "\n--next-file--\n");
    const std::string start =
        sandbox.Write("dumps/0123456789abcdef0123456789abcdef.crash/worker.4711.log", qorfuzz::WithRoot(files[0]));
    for (std::size_t i = 1; i < files.size(); ++i)
        sandbox.Write(i == 1 ? "logs/app.txt" : "logs/app_" + std::to_string(i - 1) + ".txt",
                      qorfuzz::WithRoot(files[i]));

    RotatedLogsSet chain{TPath(start)};
    try {
        chain.ReadLogSet();
    } catch (const QorvaneException&) {
    }
    if (chain.GetPaths().size() > 20)
        qorfuzz::Finding("the log chain lists " + std::to_string(chain.GetPaths().size()) + " files");
    const std::string root = sandbox.Root() + "/";
    for (const TPath& path : chain.GetPaths()) {
        const std::string text = path.NativeString().toStdString();
        std::error_code error;
        std::filesystem::path resolved = std::filesystem::weakly_canonical(text, error);
        if (error)
            resolved = std::filesystem::path(text).lexically_normal();
        if (resolved.string().rfind(root, 0) != 0)
            qorfuzz::Finding("the log chain lists a file outside the configured directories: " + text);
    }
    return 0;
}
