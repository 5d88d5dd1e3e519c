// The head and tail reader of log files with its text encoding detection, and the
// parser of the log events that link rotated files, over one file. The first input
// byte picks the window size (as the chain reader uses it, or small, so that the
// windows cut characters and line ends); the rest is the file.

#include "FuzzSupport.h"
#include "LogHeaderAndTailParser.h"
#include "TextFileHeaderAndTail.h"
#include "qorsys/QorvaneException.h"

using namespace QorErrorReporting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto& sandbox = qorfuzz::Sandbox::Get();
    sandbox.Reset();
    const std::uint64_t windows[] = {4000, 1, 2, 3, 4, 7, 64, 511, 512, 513};
    const std::uint64_t window = windows[data[0] % std::size(windows)];
    const bool dosToUnix = data[0] & 0x80;
    const TPath path(sandbox.Write("logs/app.txt", qorfuzz::AsText(data + 1, size - 1)));
    try {
        const TextFileHeaderAndTail text(path, window, dosToUnix);
        for (const TString* part : {&text.GetHeader(), &text.GetTail()}) {
            const LogHeaderAndTailParser events(*part);
            (void)events.GetOpenLogEvent().GetPath();
            (void)events.GetRotateLogEvent().GetNewPath();
            (void)events.GetCloseLogEvent().GetPath();
        }
    } catch (const QorvaneException&) {
    }
    return 0;
}
