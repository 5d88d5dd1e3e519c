/*
 * Picks the log-linking events out of a stretch of log text with three regular expressions instead
 * of a JSON parser, so surrounding text need not be complete JSON. The constructor runs all three
 * searches at once, and the getters then return the stored results. An event that is not found
 * stays default-constructed.
 */
#include "LogHeaderAndTailParser.h"

#include <QRegularExpression>

namespace QorErrorReporting {

namespace {

const QRegularExpression& OpenLogPattern()
{
    // The quote directly before path keeps "new-path" and "old-path" from matching here.
    static const QRegularExpression pattern(TString(uR"re("open-log".*?"path":"(.*?)")re"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression& CloseLogPattern()
{
    static const QRegularExpression pattern(TString(uR"re("close-log".*?"path":"(.*?)")re"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression& RotateLogPattern()
{
    // Capture 1 is the new path and capture 2 the old one: "new-path":"b.log","old-path":"a.log"
    // gives b.log, then a.log. The two members must be adjacent and in this order.
    static const QRegularExpression pattern(TString(uR"re("rotate-log".*?"new-path":"(.*?)","old-path":"(.*?)")re"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

} // namespace

LogHeaderAndTailParser::LogHeaderAndTailParser(const TString& text) : m_text(text)
{
    ParseLogData();
}

void LogHeaderAndTailParser::ParseLogData()
{
    m_openLogEvent = ParseOpenLogEvent(m_text);
    m_closeLogEvent = ParseCloseLogEvent(m_text);
    m_rotateLogEvent = ParseRotateLogEvent(m_text);
}

OpenLogEvent LogHeaderAndTailParser::ParseOpenLogEvent(const TString& text)
{
    const QRegularExpressionMatch match = OpenLogPattern().match(text);
    return match.hasMatch() ? OpenLogEvent(TPath(TString(match.captured(1)))) : OpenLogEvent();
}

CloseLogEvent LogHeaderAndTailParser::ParseCloseLogEvent(const TString& text)
{
    const QRegularExpressionMatch match = CloseLogPattern().match(text);
    return match.hasMatch() ? CloseLogEvent(TPath(TString(match.captured(1)))) : CloseLogEvent();
}

RotateLogEvent LogHeaderAndTailParser::ParseRotateLogEvent(const TString& text)
{
    // The last rotation in the text is the one that ended this file.
    QRegularExpressionMatch match;
    // A negative index means no match, and then the captures must not be read.
    if (text.lastIndexOf(RotateLogPattern(), &match) < 0)
        return RotateLogEvent();
    return RotateLogEvent(TPath(TString(match.captured(1))), TPath(TString(match.captured(2))));
}

} // namespace QorErrorReporting
