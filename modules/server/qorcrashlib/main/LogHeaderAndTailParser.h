#pragma once
// Finds the events that link the files of a product log across rotations in a
// stretch of log text: the first "open-log" and "close-log" events and the last
// "rotate-log" event. Event names are matched ignoring letter case; an event and its
// paths must stand on one line. Paths are taken as written (JSON escapes are not
// decoded).

#include "CloseLogEvent.h"
#include "OpenLogEvent.h"
#include "RotateLogEvent.h"
#include "qorsys/TString.h"

namespace QorErrorReporting {

class LogHeaderAndTailParser {
public:
    explicit LogHeaderAndTailParser(const TString& text);

    const OpenLogEvent& GetOpenLogEvent() const { return m_openLogEvent; }
    const CloseLogEvent& GetCloseLogEvent() const { return m_closeLogEvent; }
    const RotateLogEvent& GetRotateLogEvent() const { return m_rotateLogEvent; }

private:
    void ParseLogData();
    static OpenLogEvent ParseOpenLogEvent(const TString& text);
    static CloseLogEvent ParseCloseLogEvent(const TString& text);
    static RotateLogEvent ParseRotateLogEvent(const TString& text);

    TString m_text;
    OpenLogEvent m_openLogEvent;
    CloseLogEvent m_closeLogEvent;
    RotateLogEvent m_rotateLogEvent;
};

} // namespace QorErrorReporting
