/*
 * Captures up to 64 frames with backtrace and joins their symbol texts into one log field.
 */
#include "qorcoreplatform/StackTrace.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

std::map<TString, TString> CaptureStackTraceForLogging(bool symbolsOnly)
{
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
    TString stack;
    for (int i = 1; i < count; ++i) {
        // backtrace_symbols returns null when it cannot allocate its result; the frames then read
        // "?".
        TString frame = symbols ? TString::fromLocal8Bit(symbols.get()[i]) : TString(u"?");
        if (symbolsOnly) {
            // "module(symbol+0x1f) [0x...]" -> "symbol"
            const qsizetype open = frame.indexOf(u'('), plus = frame.indexOf(u'+', open);
            // An empty name, as in "module(+0x1f)", fails this test and leaves the whole frame
            // text.
            if (open >= 0 && plus > open + 1)
                frame = frame.mid(open + 1, plus - open - 1);
        }
        if (!stack.isEmpty())
            stack += u"\n";
        stack += frame;
    }
    return {{TString(u"stack"), stack}};
}
