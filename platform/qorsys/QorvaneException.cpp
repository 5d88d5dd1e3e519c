/*
 * Messages are stacked at either end of a list and joined only when asked for. what() caches the
 * joined text as UTF-8, so whatever changes the list must also clear that cache. A failed logic
 * assertion is built as a LogicException, shown to the installed hook and then thrown.
 */
#include "qorsys/QorvaneException.h"

#include "qorsys/LogicAssertHook.h"

QorvaneException::QorvaneException(const TString& message, QorvaneError error)
    : m_messages{message}, m_info(std::move(error), TError::ErrorSource::Application, 2)
{
    // An error with identifier 0 is no error, so source and status go back to Unknown and 0
    // instead of Application and 2.
    if (!m_info.error.IsError())
        m_info = TError::ErrorInfo();
}

QorvaneException::QorvaneException(const TString& message, const TError::ErrorInfo& info)
    : m_messages{message}, m_info(info)
{
}

TString QorvaneException::GetMessage() const
{
    return m_messages.empty() ? TString() : m_messages.front();
}

void QorvaneException::StackMessageFront(const TString& message)
{
    m_messages.insert(m_messages.begin(), message);
    // The next what() rebuilds the text; a pointer from an earlier what() must not be used after
    // this.
    m_what.clear();
}

void QorvaneException::StackMessageBack(const TString& message)
{
    m_messages.push_back(message);
    m_what.clear();
}

TString QorvaneException::GetConcatenatedMessages() const
{
    QString out;
    for (const TString& m : m_messages) {
        if (m.isEmpty())
            continue;
        // Tests the output rather than the position, so empty messages leave no stray separator:
        // "a", "", "b" gives "a. b".
        if (!out.isEmpty())
            out += u". ";
        out += m;
    }
    return TString(out);
}

TString QorvaneException::CollateMessagesForLog() const
{
    TString text = GetConcatenatedMessages();
    if (m_info.error.IsError())
        text += TString(u" (") + TString(m_info.error.GetSiteName()) + TString(u")");
    return text;
}

const char* QorvaneException::what() const noexcept
{
    try {
        if (m_what.empty())
            m_what = GetConcatenatedMessages().toStdString();
        return m_what.c_str();
    } catch (...) {
        // Joining and converting can run out of memory, and an exception leaving a noexcept
        // function would end the process.
        return "QorvaneException";
    }
}

LogicException::LogicException(const TString& message, const char* source, int line, QorvaneError error)
    : QorvaneException(message, std::move(error)), m_source(source ? source : ""), m_line(line)
{
}

void ThrowLogicException(const char* source, int line, const TString& text, QorvaneError error)
{
    LogicException failure(text, source, line, std::move(error));
    // A hook that returns lets the throw below go ahead.
    if (LogicAssertHook::Handler hook = LogicAssertHook::Get())
        hook(failure);
    throw failure;
}
