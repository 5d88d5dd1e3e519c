#pragma once
// The platform's exception: a stack of UTF-16 messages (newest first once stacked
// in front) and the coded error of the site that raised it.

#include "qorsys/QorvaneError.h"
#include "qorsys/TString.h"

#include <exception>
#include <string>
#include <vector>

class QorvaneException : public std::exception {
public:
    QorvaneException() = default;
    explicit QorvaneException(const TString& message, QorvaneError error = QorvaneError::NoError());
    QorvaneException(const TString& message, const TError::ErrorInfo& info);

    const QorvaneError& GetError() const { return m_info.error; }
    const TError::ErrorInfo& GetErrorInfo() const { return m_info; }
    // The site name of the coded error; empty when the exception carries none.
    TString GetErrorName() const { return TString(m_info.error.GetSiteName()); }

    // The first (outermost) message.
    TString GetMessage() const;
    const std::vector<TString>& GetMessages() const { return m_messages; }
    void StackMessageFront(const TString& message);
    void StackMessageBack(const TString& message);

    // All messages, joined with ". ".
    TString GetConcatenatedMessages() const;
    // All messages as one text for the log, with the error identifier when there is one.
    TString CollateMessagesForLog() const;

    const char* what() const noexcept override;

private:
    std::vector<TString> m_messages;
    TError::ErrorInfo m_info;
    mutable std::string m_what;
};

// A failed logic assertion: a programming error, with the source and line that checked it.
class LogicException : public QorvaneException {
public:
    LogicException(const TString& message, const char* source, int line, QorvaneError error = QorvaneError::NoError());
    const std::string& GetSource() const { return m_source; }
    int GetLine() const { return m_line; }

private:
    std::string m_source;
    int m_line;
};

[[noreturn]] void ThrowLogicException(const char* source, int line, const TString& text,
                                      QorvaneError error = QorvaneError::NoError());
